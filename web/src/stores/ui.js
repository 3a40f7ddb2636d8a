import { defineStore } from 'pinia';

let nextId = 1;

// Notices, the loading overlay of long actions and the one confirmation question on screen.
export const useUiStore = defineStore('ui', {
  state: () => ({ notices: [], loading: 0, question: null }),
  actions: {
    notify(type, text) {
      const id = nextId++;
      this.notices.push({ id, type, text });
      setTimeout(() => this.dismiss(id), type === 'error' ? 6000 : 3500);
    },
    success(text) {
      this.notify('success', text);
    },
    // A failed call: its message, except for 401, which has already sent the page to /auth.
    failure(err) {
      if (err && err.status === 401) return;
      this.notify('error', (err && err.message) || String(err));
    },
    dismiss(id) {
      this.notices = this.notices.filter((n) => n.id !== id);
    },
    async busy(work) {
      this.loading++;
      try {
        return await work();
      } finally {
        this.loading--;
      }
    },
    // Resolves true when the operator confirms.
    confirm(text) {
      if (this.question) this.question.resolve(false);
      return new Promise((resolve) => {
        this.question = { text, resolve };
      });
    },
    answer(yes) {
      const q = this.question;
      this.question = null;
      if (q) q.resolve(yes);
    },
  },
});
