-- +goose Up
ALTER TABLE devices ADD COLUMN correctpassword INTEGER DEFAULT 1;

-- +goose Down
ALTER TABLE devices DROP COLUMN correctpassword;
