-- comments.record_uuid (added in migration 003) stays nullable because SQLite cannot add NOT NULL
-- to an existing column. The backfill of migration 003 fills it for all existing rows.
-- The application layer and the server-side validation ensure that it is never null
-- for new rows.

CREATE TABLE IF NOT EXISTS sync_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation_uuid TEXT NOT NULL,
    table_name TEXT NOT NULL,
    record_key TEXT NOT NULL,
    operation TEXT NOT NULL,
    base_sync_version INTEGER,
    created_at INTEGER NOT NULL,
    synced_at INTEGER,
    attempts INTEGER DEFAULT 0,
    last_error TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_outbox_operation_uuid ON sync_outbox (operation_uuid);

CREATE INDEX IF NOT EXISTS idx_outbox_pending ON sync_outbox (synced_at) WHERE synced_at IS NULL;

CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at INTEGER
);

-- The device id is an RFC 4122 version 4 UUID, generated in the same format as migration 003.
INSERT OR IGNORE INTO sync_state (key, value, updated_at)
VALUES (
    'device_id',
    lower(hex(randomblob(4))) || '-' ||
    lower(hex(randomblob(2))) || '-' ||
    '4' || substr(lower(hex(randomblob(2))), 2) || '-' ||
    substr('89ab', abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
    lower(hex(randomblob(6))),
    CAST(strftime('%s', 'now') AS INTEGER) * 1000
);
