#pragma once
// `kavo admin backup`: the data folder sealed into a package with its sidecar.
#include <string>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo::admin_folders {

kavo_core::Result<void> backup(const std::vector<std::string>& args);

}  // namespace kavo::admin_folders
