#include "database/schema.h"

#include <string>
#include <vector>

#include "database/column_reader.h"

namespace moxu::database {

const std::string_view kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS clipboard_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    content_type TEXT NOT NULL DEFAULT 'text',
    source TEXT NOT NULL DEFAULT 'Windows',
    from_android BOOLEAN NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    pinned BOOLEAN NOT NULL DEFAULT 0,
    protected BOOLEAN NOT NULL DEFAULT 0,
    tags TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    UNIQUE(content, created_at)
);
CREATE INDEX IF NOT EXISTS idx_clipboard_created_at ON clipboard_history(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_clipboard_pinned ON clipboard_history(pinned) WHERE pinned = 1;
CREATE INDEX IF NOT EXISTS idx_clipboard_source ON clipboard_history(source);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS known_devices (
    device_id TEXT PRIMARY KEY,
    device_name TEXT NOT NULL,
    android_version TEXT NOT NULL,
    app_version TEXT NOT NULL,
    first_connected_at INTEGER NOT NULL,
    last_connected_at INTEGER NOT NULL,
    connection_count INTEGER NOT NULL DEFAULT 1,
    is_trusted BOOLEAN NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_devices_last_connected ON known_devices(last_connected_at DESC);

CREATE TABLE IF NOT EXISTS connection_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id TEXT NOT NULL,
    connected_at INTEGER NOT NULL,
    disconnected_at INTEGER,
    duration INTEGER,
    messages_sent INTEGER DEFAULT 0,
    messages_received INTEGER DEFAULT 0,
    bytes_sent INTEGER DEFAULT 0,
    bytes_received INTEGER DEFAULT 0,
    FOREIGN KEY (device_id) REFERENCES known_devices(device_id)
);
CREATE INDEX IF NOT EXISTS idx_connection_log_device ON connection_log(device_id);
CREATE INDEX IF NOT EXISTS idx_connection_log_connected ON connection_log(connected_at DESC);

CREATE TABLE IF NOT EXISTS captures (
    id TEXT PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    image_data BLOB NOT NULL,
    thumbnail_data BLOB,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    file_path TEXT,
    extracted_text TEXT,
    source TEXT NOT NULL DEFAULT 'screenshot',
    capture_area_x INTEGER DEFAULT 0,
    capture_area_y INTEGER DEFAULT 0,
    capture_area_width INTEGER DEFAULT 0,
    capture_area_height INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_captures_timestamp ON captures(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_captures_source ON captures(source);

CREATE TABLE IF NOT EXISTS ocr_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type TEXT DEFAULT 'clipboard',
    extracted_text TEXT NOT NULL,
    confidence REAL DEFAULT 0.0,
    language TEXT DEFAULT 'eng',
    image_path TEXT,
    processing_time_ms INTEGER DEFAULT 0,
    created_at INTEGER NOT NULL,
    capture_id TEXT,
    FOREIGN KEY (capture_id) REFERENCES captures(id)
);
CREATE INDEX IF NOT EXISTS idx_ocr_created_at ON ocr_history(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ocr_source_type ON ocr_history(source_type);

CREATE TABLE IF NOT EXISTS db_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ocr_languages (
    code TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    installed_at INTEGER NOT NULL,
    download_url TEXT,
    checksum TEXT
);
CREATE INDEX IF NOT EXISTS idx_ocr_languages_installed ON ocr_languages(installed_at DESC);

INSERT OR IGNORE INTO db_metadata (key, value) VALUES
    ('schema_version', '4'),
    ('created_at', strftime('%s', 'now')),
    ('app_version', '2.0.0');

PRAGMA table_info(clipboard_history);
)SQL";

const std::string_view kAnalyticsTablesScript = R"SQL(
CREATE TABLE IF NOT EXISTS analytics_counters (
    key TEXT PRIMARY KEY,
    value INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE IF NOT EXISTS analytics_meta (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
)SQL";

Result<bool> migrate_protected_column(Connection& conn) {
    MOXU_TRY_ASSIGN(Statement stmt, conn.prepare("PRAGMA table_info(clipboard_history)"));
    bool has_protected = false;
    for (;;) {
        MOXU_TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) break;
        MOXU_TRY_ASSIGN(std::string name, read_text(stmt, 1));
        if (name == "protected") has_protected = true;
    }
    if (has_protected) return false;
    if (auto st = conn.execute_batch("ALTER TABLE clipboard_history ADD COLUMN protected BOOLEAN NOT NULL DEFAULT 0;");
        !st) {
        return std::move(st).error().context("Failed to add 'protected' column to clipboard_history");
    }
    return true;
}

Status create_analytics_tables(Connection& conn) { return conn.execute_batch(kAnalyticsTablesScript); }

}  // namespace moxu::database
