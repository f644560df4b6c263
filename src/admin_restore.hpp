#pragma once
// `kavo admin restore`: a package checked, opened and unpacked in the data folder's place.
#include <string>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo::admin_folders {

kavo_core::Result<void> restore(const std::vector<std::string>& args);

}  // namespace kavo::admin_folders
