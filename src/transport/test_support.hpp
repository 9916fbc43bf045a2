#pragma once
// Helpers shared by the transport's tests.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "identity/identity.hpp"
#include "pairing/store.hpp"
#include "transport/test_hooks.hpp"

namespace transport::testing_support {

/// One device: its identity and its trusted store, in a scratch directory of its own.
struct Device {
  std::filesystem::path dir;
  std::optional<identity::DeviceIdentityService> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  identity::PublicKey key{};
  std::string device_id;

  Device() {
    char tmpl[] = "/tmp/marlune-transport-XXXXXX";
    dir = ::mkdtemp(tmpl);
    identity.emplace(*identity::DeviceIdentityService::load_or_create(dir));
    store = *pairing::TrustedDeviceStore::load(dir);
    key = identity->local_identity()->public_key;
    device_id = identity->status()->device_id;
  }
  ~Device() { std::filesystem::remove_all(dir); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  void trust(const Device& other) { ASSERT_TRUE(store->upsert(other.key, "Other", 1)); }
};

}  // namespace transport::testing_support
