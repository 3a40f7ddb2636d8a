import { defineStore } from 'pinia';

import { api } from '@/api.js';

// The workspace API keys the hub holds.
export const useTokensStore = defineStore('tokens', {
  state: () => ({ tokens: [], loaded: false }),
  actions: {
    async load() {
      const data = await api.listTokens();
      this.tokens = (data && data.result && data.result.tokens) || [];
      this.loaded = true;
      return this.tokens;
    },
    // Before authorisation the list is closed to us; an empty one is the right answer then.
    async loadQuietly() {
      try {
        await this.load();
      } catch {
        this.tokens = [];
      }
    },
    // Forgets the list (the session that could read it has ended).
    forget() {
      this.tokens = [];
      this.loaded = false;
    },
    has(key) {
      return this.tokens.some((t) => t.key === key);
    },
    async remove(id) {
      const data = await api.removeToken(id);
      await this.load();
      return data && typeof data.result === 'string' ? data.result : '';
    },
  },
});
