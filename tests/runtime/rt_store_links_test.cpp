// The store never opens its file through a symbolic link: a link in a
// store's place is refused by open, create and destroy and left as it was,
// its target untouched. Links among the folders (the base itself, or a
// folder the platform links below it) are followed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/varn.h"

namespace {

namespace fs = std::filesystem;

class StoreLinks : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fdmi_links_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root + "/vol");
    ::setenv("FDMI_VOLATILE_DIR", (root + "/vol").c_str(), 1);
    std::ofstream(root + "/victim") << "someone else's file";
  }
  void TearDown() override {
    ::unsetenv("FDMI_VOLATILE_DIR");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string victim_text() const {
    std::ifstream in(root + "/victim");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root;
};

TEST_F(StoreLinks, LinkInTheStoresPlaceIsRefusedByEveryOpeningCall) {
  fs::create_directories(root + "/vol/a");
  const std::string place = root + "/vol/a/s.varn";
  fs::create_symlink(root + "/victim", place);
  int err = 0;
  EXPECT_EQ(varn_open("volatile:/a/s.varn", &err), 0u);
  EXPECT_EQ(err, VARN_ERR_OPEN);
  EXPECT_EQ(varn_create("volatile:/a/s.varn", &err), 0u);
  EXPECT_EQ(err, VARN_ERR_OPEN);
  EXPECT_NE(varn_destroy("volatile:/a/s.varn"), VARN_OK);
  EXPECT_TRUE(fs::is_symlink(place));
  EXPECT_EQ(victim_text(), "someone else's file");
  EXPECT_FALSE(fs::exists(root + "/victim-wal"));
}

TEST_F(StoreLinks, LinkedFolderBelowTheBaseIsFollowed) {
  // The platform links a peer's folder into this one (the standby's
  // synchronisation folder): the store is made in the folder linked to.
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/vol/peer");
  int err = 0;
  const varn_hdl_t h = varn_create("volatile:/peer/s.varn", &err);
  ASSERT_NE(h, 0u) << std::hex << err;
  EXPECT_EQ(varn_close(h), VARN_OK);
  EXPECT_TRUE(fs::is_regular_file(root + "/elsewhere/s.varn"));
}

TEST_F(StoreLinks, BaseReachedThroughALinkServes) {
  fs::create_directory_symlink(root + "/vol", root + "/vol_link");
  ::setenv("FDMI_VOLATILE_DIR", (root + "/vol_link").c_str(), 1);
  int err = 0;
  const varn_hdl_t h = varn_create("volatile:/a/s.varn", &err);
  ASSERT_NE(h, 0u) << std::hex << err;
  const uint8_t k[] = {1};
  const varn_data_t key{k, 1};
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &key, &key), VARN_OK);
  EXPECT_EQ(varn_close(h), VARN_OK);
  const varn_hdl_t again = varn_open("volatile:/a/s.varn", &err);
  ASSERT_NE(again, 0u) << std::hex << err;
  EXPECT_NE(varn2_fetch(again, &key, &err), nullptr);
  EXPECT_EQ(varn_close(again), VARN_OK);
  EXPECT_TRUE(fs::is_regular_file(root + "/vol/a/s.varn"));
}

}  // namespace
