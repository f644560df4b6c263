#pragma once
// The sweep of what killed commands left: a backup's temporary files, a restore's folder.
#include <filesystem>
#include <string>

namespace kavo::admin_folders {

// The temporary files of backups that were killed: "kavo-mem-{s}.kavo.tmp-{pid}" and
// "kavo-mem-{s}.kavo.sha256.tmp-{pid}", each perhaps with "-{k}", regular files only.
void remove_dead_backup_temporaries(const std::filesystem::path& folder);

// The folders that killed restores into `data_dir` (in the form of folder_path) were unpacking
// into: "{data_dir}.restoring-{pid}", perhaps with "-{k}", folders only.
void remove_dead_restorings(const std::string& data_dir);

}  // namespace kavo::admin_folders
