#pragma once
// The backup archive: every file of a folder as (relative path, content) records laid end to
// end after the magic "KAVOPAK1". Lengths are 32-bit little-endian; there is no index, no
// checksum and no trailer (the sealed package around it carries the integrity).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo_guardian {

inline constexpr std::string_view kMagic = "KAVOPAK1";

// A relative path (bytes as the file system gave them, "/"-separated) and the file's bytes.
using Entry = std::pair<std::string, std::string>;

// Walks `dir` (following links to folders) and appends every file found below it, with its
// path relative to `root` (component-wise), to `list`. The first call passes the same
// path as `root` and `dir`. A cycle of folder links ends the walk with an error.
kavo_core::Result<void> collect(const std::filesystem::path& root, const std::filesystem::path& dir,
                                std::vector<Entry>& list);

// The archive of every file below `dir`, records sorted by path component by component.
kavo_core::Result<std::string> pack(const std::filesystem::path& dir);

// One record of an archive, pointing into the archive's buffer.
struct Record {
    std::string_view path;
    std::string_view content;
};

// Reads every record of an archive and checks it (magic, lengths within the buffer, UTF-8
// paths, no path that could leave the target folder) without touching the disk.
kavo_core::Result<std::vector<Record>> read_records(std::string_view archive);

// Writes every file of `archive` below `target` (folders created as needed, existing files
// replaced) and gives the number of records written. Records are read, checked and written
// one after the other: on an error the files of the records before it stay written.
kavo_core::Result<std::size_t> unpack(std::string_view archive, const std::filesystem::path& target);

// Path order of the archive: component by component, each compared as bytes; a path whose
// components are a leading part of the other's comes first.
bool path_less(std::string_view a, std::string_view b);

}  // namespace kavo_guardian
