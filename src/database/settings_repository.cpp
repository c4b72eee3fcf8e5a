#include "database/settings_repository.h"

#include <map>
#include <set>
#include <vector>

#include "core/log.h"
#include "database/column_reader.h"

namespace moxu::database {
namespace {

constexpr std::string_view kGet = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kSet =
    "INSERT OR REPLACE INTO settings (key, value, updated_at)\n        VALUES (?1, ?2, strftime('%s', 'now'))";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?1";
constexpr std::string_view kLoad = "SELECT key, value FROM settings";

bool is_secret(std::string_view key) { return key.starts_with("security."); }

void log_set(std::string_view key, std::string_view value) {
    if (is_secret(key)) LOG_DEBUG("⚙️ Setting updated: {}", key);
    else LOG_DEBUG("⚙️ Setting updated: {} = {}", key, value);
}

}  // namespace

Result<std::optional<std::string>> SettingsRepository::get(std::string_view key) const {
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(Statement stmt, conn->prepare_cached(kGet));
    MOXU_TRY(stmt.bind_all(key));
    MOXU_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<std::string>();
    MOXU_TRY_ASSIGN(std::string value, read_text(stmt, 0));
    return std::optional<std::string>(std::move(value));
}

Status SettingsRepository::set(std::string_view key, std::string_view value) const {
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kSet, key, value));
    }
    log_set(key, value);
    return ok();
}

Status SettingsRepository::remove(std::string_view key) const {
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kDelete, key));
    }
    LOG_DEBUG("🗑️ Setting deleted: {}", key);
    return ok();
}

Result<UserSettings> SettingsRepository::load_user_settings() const {
    LOG_DEBUG("📖 Loading user settings from database...");
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(Statement stmt, conn->prepare_cached(kLoad));
        MOXU_TRY_ASSIGN(rows, (collect_rows<std::pair<std::string, std::string>>(
                                  stmt, [](const Statement& row) -> Result<std::pair<std::string, std::string>> {
                                      MOXU_TRY_ASSIGN(std::string key, read_text(row, 0));
                                      MOXU_TRY_ASSIGN(std::string value, read_text(row, 1));
                                      return std::pair{std::move(key), std::move(value)};
                                  })));
    }

    UserSettings settings = UserSettings::defaults();
    // A current key always beats its alias, whatever order the rows come in.
    std::set<std::string_view> present;
    for (const auto& [key, value] : rows) present.insert(key);

    for (const auto& [key, value] : rows) {
        std::string_view target = alias_target(key);
        if (!target.empty() && present.count(target)) continue;
        switch (apply_stored_value(settings, key, value)) {
            case ApplyOutcome::applied:
            case ApplyOutcome::accepted_without_field:
                break;
            case ApplyOutcome::ignored_legacy:
                if (key == "wizard_completed") LOG_DEBUG("Ignoring legacy key: wizard_completed");
                else LOG_DEBUG("ℹ️ Ignoring legacy key: {}", key);
                break;
            case ApplyOutcome::unknown:
                LOG_DEBUG("⚠️ Unknown setting key: {}", key);
                break;
        }
    }
    LOG_DEBUG("✅ User settings loaded");
    return settings;
}

Status SettingsRepository::save_user_settings(const UserSettings& settings) const {
    LOG_INFO("💾 Saving user settings to database...");
    const StoredSettings stored = to_stored(settings);
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(Transaction tx, conn->transaction());
        for (const auto& [key, value] : stored.values) MOXU_TRY(conn->execute(kSet, key, value));
        for (const auto& key : stored.absent) MOXU_TRY(conn->execute(kDelete, key));
        MOXU_TRY(tx.commit());
    }
    for (const auto& [key, value] : stored.values) log_set(key, value);
    for (const auto& key : stored.absent) LOG_DEBUG("🗑️ Setting deleted: {}", key);
    LOG_INFO("✅ User settings saved");
    return ok();
}

Result<UserSettings> SettingsRepository::save_user_settings_changes(const UserSettings& before,
                                                                   const UserSettings& after) const {
    const StoredSettings old_stored = to_stored(before);
    const StoredSettings new_stored = to_stored(after);
    std::map<std::string_view, std::string_view> old_values;
    for (const auto& [key, value] : old_stored.values) old_values.emplace(key, value);
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::vector<std::string_view> deletes;
    for (const auto& [key, value] : new_stored.values) {
        auto it = old_values.find(key);
        if (it == old_values.end() || it->second != value) writes.emplace_back(key, value);
    }
    for (const auto& key : new_stored.absent) {
        if (old_values.count(key)) deletes.push_back(key);
    }
    LOG_INFO("💾 Saving {} changed settings...", writes.size() + deletes.size());
    {
        auto conn = connection_->lock();
        MOXU_TRY_ASSIGN(Transaction tx, conn->transaction());
        for (const auto& [key, value] : writes) MOXU_TRY(conn->execute(kSet, key, value));
        for (const auto& key : deletes) MOXU_TRY(conn->execute(kDelete, key));
        MOXU_TRY(tx.commit());
    }
    for (const auto& [key, value] : writes) log_set(key, value);
    for (const auto& key : deletes) LOG_DEBUG("🗑️ Setting deleted: {}", key);
    return load_user_settings();
}

}  // namespace moxu::database
