-- +goose Up
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    ip TEXT,
    user TEXT,
    password TEXT,
    jwtoken TEXT,
    model TEXT,
    mac TEXT
);

CREATE TABLE IF NOT EXISTS tokens (
    id INTEGER PRIMARY KEY,
    key TEXT
);

-- +goose Down
DROP TABLE tokens;
DROP TABLE devices;
