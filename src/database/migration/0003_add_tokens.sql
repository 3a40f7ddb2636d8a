-- +goose Up
ALTER TABLE devices ADD COLUMN tokenkey TEXT;
ALTER TABLE tokens ADD COLUMN name TEXT DEFAULT "test";
UPDATE devices SET tokenkey = (SELECT key FROM tokens ORDER BY id DESC LIMIT 1);

-- +goose Down
ALTER TABLE tokens DROP COLUMN name;
ALTER TABLE devices DROP COLUMN tokenkey;
