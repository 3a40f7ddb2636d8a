import { createI18n } from 'vue-i18n';

import en from './locales/en.js';
import ru from './locales/ru.js';

export default createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'ru',
  messages: { en, ru },
});
