// The cloud's control panel, where operators find their workspace API token.
export const PANEL_URL = import.meta.env.VITE_PANEL_URL || 'https://app.velmora.cloud';
