-- +goose Up
CREATE TABLE IF NOT EXISTS configs (
    id INTEGER,
    httpTimeout INTEGER,
    wsWriteTimeout INTEGER,
    passwordVerificationTimeout INTEGER,
    retryConnectionTimeout INTEGER,
    requestTimeout INTEGER,
    whatsminerDownloadLog INTEGER,
    cacheLogTimeout INTEGER,
    loadingARP INTEGER,
    port INTEGER,
    networkLocalListing INTEGER
);
INSERT INTO configs (id, httpTimeout, wsWriteTimeout, passwordVerificationTimeout, retryConnectionTimeout,
                     requestTimeout, whatsminerDownloadLog, cacheLogTimeout, loadingARP, port, networkLocalListing)
VALUES (1, 300000, 5000, 600000, 60000, 300, 1, 120000, 1, 8081, 1);

-- +goose Down
DROP TABLE configs;
