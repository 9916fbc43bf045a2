#pragma once
// The value the shell is started on: identity, version, settings, the embedded page and the
// shell calls the page may make. Everything in it is a constant of the build.

#include "platform/shell/app_context.hpp"

namespace appconfig {

inline constexpr std::string_view kProductName = "Marlune";
inline constexpr std::string_view kVersion = "2.10.1";
inline constexpr std::string_view kIdentifier = "com.radoviruvu.marlune";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "
    "http://asset.localhost; connect-src ipc: http://ipc.localhost https://* http://localhost:* "
    "http://127.0.0.1:*";
/// The window the grant list applies to.
inline constexpr std::string_view kMainWindow = "main";

/// Assembles the context around the asset table; never fails (every input is a valid constant).
platform::AppContext build_app_context(platform::AssetTable assets);

/// The permission catalogue: one group per shell plugin, allow-/deny- per command, default sets.
std::vector<platform::PermissionGroup> permission_catalogue();

/// The capability of the main window resolved against the catalogue, keyed by command id.
std::map<std::string, platform::Grant, std::less<>> resolve_grants(
    const std::vector<platform::PermissionGroup>& catalogue);

/// 32 x 32 RGBA: an opaque square with transparent corner pixels.
platform::RgbaImage default_window_icon();

}  // namespace appconfig
