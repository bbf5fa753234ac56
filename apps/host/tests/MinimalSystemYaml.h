// The smallest system.yaml of an installation that the start-up tests
// write: one region with one locale, one product.
#pragma once

namespace Kest::Host {

inline constexpr const char* kMinimalSystemYaml =
    "app:\n"
    "  app_name: VantorClient\n"
    "  local_settings_file: Install.yaml\n"
    "  log_dir: VantorClient\n"
    "default_region: EU\n"
    "region_data:\n"
    "  EU:\n"
    "    default_locale: en_GB\n"
    "    available_locales: [en_GB]\n"
    "    ksn_platform_id: EU1\n"
    "products:\n"
    "  - id: vantor_saga\n";

}  // namespace Kest::Host
