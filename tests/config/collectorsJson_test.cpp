// The shipped collectors file must only name registered collectors.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "collectors/availableCollectors.h"

// Parses the shipped collectors.json from the source tree and checks that each top-level key is a
// name in the collector registry and holds an object, printing the key when a check fails.
TEST(ShippedCollectorsFile, EveryEntryNamesARegisteredCollector) {
  std::ifstream f(std::string(ORV_SOURCE_DIR) + "/config/collectors.json");
  ASSERT_TRUE(f.good());
  nlohmann::json cfg = nlohmann::json::parse(f);
  ASSERT_TRUE(cfg.is_object());
  const auto& registry = collectors::AvailableCollectors();
  for (const auto& [name, block] : cfg.items()) {
    EXPECT_TRUE(registry.count(name)) << name;
    EXPECT_TRUE(block.is_object()) << name;
  }
}
