#pragma once
// The front end of this build, generated from frontend/dist (library marlune_frontend_assets).

#include "platform/shell/asset_table.hpp"

namespace platform {
AssetTable frontend_asset_table();
}
