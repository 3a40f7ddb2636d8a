import { defineStore } from 'pinia';

import { api } from '@/api.js';

// The miners the hub manages.
export const useMinersStore = defineStore('miners', {
  state: () => ({ devices: [], loading: false }),
  actions: {
    async load() {
      this.loading = true;
      try {
        const data = await api.listDevices();
        this.devices = (data && data.result && data.result.devices) || [];
      } finally {
        this.loading = false;
      }
      return this.devices;
    },
    async remove(id) {
      return api.removeDevice(id);
    },
    async changeCredentials(id, login, password) {
      return api.changePassword(id, login, password);
    },
  },
});
