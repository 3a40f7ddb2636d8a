import { createRouter, createWebHistory } from 'vue-router';

import AuthView from './views/AuthView.vue';

// The authorisation page is part of the core bundle: it is where every 401 lands.
const routes = [
  { path: '/', redirect: '/miners' },
  { path: '/auth', component: AuthView, meta: { layout: 'auth' } },
  { path: '/add', component: () => import('./views/AddView.vue') },
  { path: '/miners', component: () => import('./views/MinersView.vue') },
  { path: '/settings', component: () => import('./views/SettingsView.vue') },
  { path: '/log', component: () => import('./views/LogView.vue') },
  { path: '/:rest(.*)*', redirect: '/miners' },
];

export default createRouter({
  history: createWebHistory(),
  routes,
});
