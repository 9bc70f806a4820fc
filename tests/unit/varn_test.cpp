// Tests of the persistent store: walk order, write modes, limits, URIs and
// their base folders, snapshots, shrink, persistence across close and crash,
// foreign or damaged files and their recovery, the lock other processes meet
// and files that turn unwritable, transactions, and the test backend's
// countdown fault injector (platform/fake/fake_varn.h).
// Each test gets fresh base folders below a temporary directory.
#include "platform/varn.h"

#include "platform/fake/fake_varn.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

varn_data_t d(const bytes& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

bytes as_bytes(const varn_data_t* p) {
  if (p == nullptr) return {};
  const auto* b = static_cast<const uint8_t*>(p->data);
  return bytes(b, b + p->len);
}

bytes filled(size_t n, uint8_t v) { return bytes(n, v); }

bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct walk_result {
  std::vector<std::pair<bytes, bytes>> records;
  int end_err = 0;
};

walk_result walk(varn_hdl_t h) {
  walk_result r;
  int err = -1;
  for (const varn_data_t* k = varn_move2location(h, VARN_MOVE_FIRST, &err); k != nullptr;
       k = varn_move2location(h, VARN_MOVE_NEXT, &err)) {
    int verr = -1;
    const varn_data_t* v = varn_getvalue(h, &verr);
    EXPECT_EQ(verr, VARN_OK);
    r.records.emplace_back(as_bytes(k), as_bytes(v));
  }
  r.end_err = err;
  return r;
}

class VarnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "varn_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    vol_ = root_ / "vol";
    nonvol_ = root_ / "nonvol";
    setenv("FDMI_VOLATILE_DIR", vol_.c_str(), 1);
    setenv("FDMI_NONVOLATILE_DIR", nonvol_.c_str(), 1);
  }
  void TearDown() override {
    varn_fault_set(nullptr, 0, 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  varn_hdl_t create(const char* uri) {
    int err = -1;
    const varn_hdl_t h = varn_create(uri, &err);
    EXPECT_EQ(err, VARN_OK) << uri;
    EXPECT_NE(h, 0u) << uri;
    return h;
  }
  varn_hdl_t open(const char* uri) {
    int err = -1;
    const varn_hdl_t h = varn_open(uri, &err);
    EXPECT_EQ(err, VARN_OK) << uri;
    EXPECT_NE(h, 0u) << uri;
    return h;
  }
  static void put(varn_hdl_t h, const bytes& k, const bytes& v) {
    const varn_data_t kd = d(k), vd = d(v);
    ASSERT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &vd), VARN_OK);
  }
  static std::pair<int, bytes> get(varn_hdl_t h, const bytes& k) {
    const varn_data_t kd = d(k);
    int err = -1;
    const varn_data_t* v = varn2_fetch(h, &kd, &err);
    EXPECT_EQ(v == nullptr, err != VARN_OK);
    return {err, as_bytes(v)};
  }

  fs::path root_, vol_, nonvol_;
};

TEST_F(VarnTest, WalkVisitsKeysInUnsignedByteOrder) {
  const varn_hdl_t h = create("volatile:/walk.varn");
  // Inserted out of order; 0x80 and 0xff must sort after 0x7f (unsigned),
  // and a key sorts right after its own prefix.
  const std::vector<bytes> inserted = {{0x80}, {0x7f, 0xff}, {0xff}, {0x00}, {0x7f}, {0x01, 0x02}, {0x7f, 0x00}};
  for (size_t i = 0; i < inserted.size(); ++i) put(h, inserted[i], {static_cast<uint8_t>(i)});

  const walk_result r = walk(h);
  EXPECT_EQ(r.end_err, VARN_ERR_NOT_FOUND);
  const std::vector<std::pair<bytes, bytes>> expected = {
      {{0x00}, {3}}, {{0x01, 0x02}, {5}}, {{0x7f}, {4}}, {{0x7f, 0x00}, {6}},
      {{0x7f, 0xff}, {1}}, {{0x80}, {0}}, {{0xff}, {2}}};
  EXPECT_EQ(r.records, expected);

  // Past the end the walk stays ended, and there is no current value.
  int err = -1;
  EXPECT_EQ(varn_move2location(h, VARN_MOVE_NEXT, &err), nullptr);
  EXPECT_EQ(err, VARN_ERR_NOT_FOUND);
  EXPECT_EQ(varn_getvalue(h, &err), nullptr);
  EXPECT_EQ(err, VARN_ERR_NOT_FOUND);
  EXPECT_EQ(varn_close(h), VARN_OK);
}

TEST_F(VarnTest, EmptyStoreWalkEndsAtOnce) {
  const varn_hdl_t h = create("volatile:/empty.varn");
  int err = -1;
  EXPECT_EQ(varn_move2location(h, VARN_MOVE_FIRST, &err), nullptr);
  EXPECT_EQ(err, VARN_ERR_NOT_FOUND);
}

TEST_F(VarnTest, WalkContinuesAfterLastKeySeenWhenRecordsChange) {
  const varn_hdl_t h = create("volatile:/walk.varn");
  for (uint8_t i = 1; i <= 5; ++i) put(h, {i}, {static_cast<uint8_t>(i * 10)});

  int err = -1;
  ASSERT_NE(varn_move2location(h, VARN_MOVE_FIRST, &err), nullptr);
  const varn_data_t* k = varn_move2location(h, VARN_MOVE_NEXT, &err);
  ASSERT_EQ(as_bytes(k), (bytes{2}));
  const varn_data_t* v = varn_getvalue(h, &err);

  // Delete the current and the next record, add one ahead and one behind,
  // and fetch in between: the walk's descriptors stay valid and it goes on
  // from key 2.
  const bytes k2{2}, k3{3};
  const varn_data_t k2d = d(k2), k3d = d(k3);
  EXPECT_EQ(varn_delete(h, &k2d), VARN_OK);
  EXPECT_EQ(varn_delete(h, &k3d), VARN_OK);
  put(h, {4, 0x80}, {45});
  put(h, {1, 0x01}, {11});
  EXPECT_EQ(get(h, {5}).second, (bytes{50}));
  EXPECT_EQ(as_bytes(k), (bytes{2}));
  EXPECT_EQ(as_bytes(v), (bytes{20}));

  std::vector<bytes> rest;
  while ((k = varn_move2location(h, VARN_MOVE_NEXT, &err)) != nullptr) rest.push_back(as_bytes(k));
  EXPECT_EQ(err, VARN_ERR_NOT_FOUND);
  EXPECT_EQ(rest, (std::vector<bytes>{{4}, {4, 0x80}, {5}}));
}

// A walk interrupted after some records by one change to its file, made
// through its own handle or another one on the same file. Whatever the
// change, the walk then hands out exactly the records the store holds after
// the last key it returned, with their current values; the descriptors it
// handed out before stay valid; and a third handle sees every write at once
// (a pending walk never holds a write back from being committed).
TEST_F(VarnTest, WalkInterleavedWithChangesSeesTheStoreAsItIsNow) {
  using model = std::map<bytes, bytes>;
  struct ctx {
    varn_hdl_t self, other;
    bytes cur;  // the key the walk returned last
    model& m;
    bytes next() const {
      auto it = m.upper_bound(cur);
      return it == m.end() ? bytes{} : it->first;
    }
  };
  auto add = [](varn_hdl_t h, ctx& c, const bytes& k, const bytes& v) {
    put(h, k, v);
    c.m[k] = v;
  };
  auto replace = [](varn_hdl_t h, ctx& c, const bytes& k, const bytes& v) {
    const varn_data_t kd = d(k), vd = d(v);
    ASSERT_EQ(varn_store(h, VARN_STORE_REPLACE, &kd, &vd), VARN_OK);
    c.m[k] = v;
  };
  auto erase = [](varn_hdl_t h, ctx& c, const bytes& k) {
    const varn_data_t kd = d(k);
    ASSERT_EQ(varn_delete(h, &kd), VARN_OK);
    c.m.erase(k);
  };
  auto after = [](bytes k) {
    k.push_back(0x00);  // the very next key in byte order
    return k;
  };
  struct change {
    const char* name;
    std::function<void(ctx&)> apply;
  };
  const std::vector<change> changes = {
      {"insert right after current, own handle", [&](ctx& c) { add(c.self, c, after(c.cur), {1}); }},
      {"insert right after current, other handle", [&](ctx& c) { add(c.other, c, after(c.cur), {2}); }},
      {"insert behind current", [&](ctx& c) { add(c.other, c, {0x00}, {3}); }},
      {"insert past the last key", [&](ctx& c) { add(c.self, c, {0xff, 0xff}, {4}); }},
      {"delete current", [&](ctx& c) { erase(c.self, c, c.cur); }},
      {"delete next, own handle",
       [&](ctx& c) {
         if (!c.next().empty()) erase(c.self, c, c.next());
       }},
      {"delete next, other handle",
       [&](ctx& c) {
         if (!c.next().empty()) erase(c.other, c, c.next());
       }},
      {"delete the first key", [&](ctx& c) { erase(c.other, c, c.m.begin()->first); }},
      {"delete every key after current",
       [&](ctx& c) {
         while (!c.next().empty()) erase(c.other, c, c.next());
       }},
      {"replace next value, own handle",
       [&](ctx& c) {
         if (!c.next().empty()) replace(c.self, c, c.next(), filled(300, 0xee));
       }},
      {"replace next value, other handle",
       [&](ctx& c) {
         if (!c.next().empty()) replace(c.other, c, c.next(), filled(300, 0xdd));
       }},
      {"snapshot to another store", [&](ctx& c) { ASSERT_EQ(varn_snapshot(c.self, 0, "volatile:/copy.varn"), VARN_OK); }},
      {"shrink",
       [&](ctx& c) {
         int status = -1;
         ASSERT_EQ(varn_shrink(c.self, &status), c.self);
         ASSERT_EQ(status, VARN_OK);
       }},
      {"limit set", [&](ctx& c) { ASSERT_EQ(varn_max_value(c.other, 5120), VARN_OK); }},
      {"faulted write",
       [&](ctx& c) {
         varn_fault_set("store", 1, VARN_ERR_IO);
         const bytes k = after(c.cur), v{9};
         const varn_data_t kd = d(k), vd = d(v);
         ASSERT_EQ(varn_store(c.self, VARN_STORE_ADD, &kd, &vd), VARN_ERR_IO);
       }},
      {"fetch and a whole walk on the other handle",
       [&](ctx& c) {
         EXPECT_EQ(get(c.self, c.m.rbegin()->first).first, VARN_OK);
         EXPECT_EQ(walk(c.other).records.size(), c.m.size());
       }},
  };

  for (const change& ch : changes) {
    for (const size_t at : {size_t{1}, size_t{12}, size_t{30}}) {
      SCOPED_TRACE(std::string(ch.name) + " after record " + std::to_string(at));
      std::error_code ec;
      fs::remove_all(vol_, ec);
      const varn_hdl_t self = create("volatile:/walk.varn");
      const varn_hdl_t other = open("volatile:/walk.varn");
      const varn_hdl_t watcher = open("volatile:/walk.varn");
      model m;
      for (uint8_t i = 0; i < 30; ++i) {
        const bytes k{0x40, static_cast<uint8_t>(i * 4)}, v = filled(200 + i, i);
        put(self, k, v);
        m[k] = v;
      }

      std::vector<std::pair<bytes, bytes>> seen;
      int err = -1;
      const varn_data_t* k = varn_move2location(self, VARN_MOVE_FIRST, &err);
      for (;;) {
        ASSERT_NE(k, nullptr);
        const varn_data_t* v = varn_getvalue(self, &err);
        seen.emplace_back(as_bytes(k), as_bytes(v));
        if (seen.size() == at) break;
        k = varn_move2location(self, VARN_MOVE_NEXT, &err);
      }
      const varn_data_t* v = varn_getvalue(self, &err);
      ctx c{self, other, seen.back().first, m};
      ch.apply(c);
      if (HasFatalFailure()) return;
      EXPECT_EQ(as_bytes(k), seen.back().first);
      EXPECT_EQ(as_bytes(v), seen.back().second);
      EXPECT_EQ(walk(watcher).records, (std::vector<std::pair<bytes, bytes>>(m.begin(), m.end())));

      while ((k = varn_move2location(self, VARN_MOVE_NEXT, &err)) != nullptr)
        seen.emplace_back(as_bytes(k), as_bytes(varn_getvalue(self, &err)));
      EXPECT_EQ(err, VARN_ERR_NOT_FOUND);
      std::vector<std::pair<bytes, bytes>> want(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(at));
      for (auto it = m.upper_bound(want.back().first); it != m.end(); ++it) want.emplace_back(*it);
      EXPECT_EQ(seen, want);
      varn_fault_set(nullptr, 0, 0);
      for (varn_hdl_t h : {self, other, watcher}) EXPECT_EQ(varn_close(h), VARN_OK);
    }
  }
}

TEST_F(VarnTest, ReplaceAddDeleteAndMissingRecords) {
  const varn_hdl_t h = create("volatile:/modes.varn");
  const bytes key{0x80, 0x10, 0, 0}, v1 = filled(300, 0xaa), v2 = filled(4820, 0x55);
  const varn_data_t kd = d(key), v1d = d(v1), v2d = d(v2);

  // Replace of an absent key answers not-found and writes nothing.
  EXPECT_EQ(varn_store(h, VARN_STORE_REPLACE, &kd, &v1d), VARN_ERR_NOT_FOUND);
  EXPECT_EQ(get(h, key).first, VARN_ERR_NOT_FOUND);

  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &v1d), VARN_OK);
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &v2d), VARN_ERR_EXISTS);
  EXPECT_EQ(get(h, key).second, v1);

  EXPECT_EQ(varn_store(h, VARN_STORE_REPLACE, &kd, &v2d), VARN_OK);
  EXPECT_EQ(get(h, key).second, v2);
  EXPECT_EQ(walk(h).records.size(), 1u);

  EXPECT_EQ(varn_delete(h, &kd), VARN_OK);
  EXPECT_EQ(varn_delete(h, &kd), VARN_ERR_NOT_FOUND);
  EXPECT_EQ(get(h, key).first, VARN_ERR_NOT_FOUND);

  // Put adds an absent key and replaces a present one, in one call each.
  EXPECT_EQ(varn_store(h, VARN_STORE_PUT, &kd, &v2d), VARN_OK);
  EXPECT_EQ(get(h, key).second, v2);
  EXPECT_EQ(varn_store(h, VARN_STORE_PUT, &kd, &v1d), VARN_OK);
  EXPECT_EQ(get(h, key).second, v1);
  EXPECT_EQ(walk(h).records.size(), 1u);
}

TEST_F(VarnTest, EmptyValueIsARecord) {
  const varn_hdl_t h = create("volatile:/empty_value.varn");
  const bytes key{1};
  const varn_data_t kd = d(key), vd{nullptr, 0};
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &vd), VARN_OK);
  int err = -1;
  const varn_data_t* v = varn2_fetch(h, &kd, &err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(err, VARN_OK);
  EXPECT_EQ(v->len, 0u);
  EXPECT_NE(v->data, nullptr);
  ASSERT_EQ(walk(h).records.size(), 1u);
}

TEST_F(VarnTest, LimitsRefuseOversizeAndSurviveReopenAndSnapshot) {
  const varn_hdl_t h = create("volatile:/limits.varn");
  // Unlimited until set.
  put(h, filled(1000, 1), filled(100000, 2));
  ASSERT_EQ(varn_max_key(h, 20), VARN_OK);
  ASSERT_EQ(varn_max_value(h, 5120), VARN_OK);
  ASSERT_EQ(varn_version_set(h, 1, 1), VARN_OK);
  ASSERT_EQ(varn_snapshot(h, 0, "nonvolatile:/limits_copy.varn"), VARN_OK);
  ASSERT_EQ(varn_close(h), VARN_OK);

  for (const char* uri : {"volatile:/limits.varn", "nonvolatile:/limits_copy.varn"}) {
    SCOPED_TRACE(uri);
    const varn_hdl_t r = open(uri);
    struct row {
      size_t key_len, value_len;
      int want;
    };
    for (const row& c : {row{20, 5120, VARN_OK}, row{21, 1, VARN_ERR_KEY_SIZE}, row{0, 1, VARN_ERR_KEY_SIZE},
                         row{4, 5121, VARN_ERR_VALUE_SIZE}, row{1, 0, VARN_OK}}) {
      const bytes k = filled(c.key_len, 7), v = filled(c.value_len, 8);
      const varn_data_t kd = d(k), vd = d(v);
      EXPECT_EQ(varn_store(r, VARN_STORE_ADD, &kd, &vd), c.want) << c.key_len << "/" << c.value_len;
    }
    // The oversize record written before the limits stays readable by walk.
    EXPECT_EQ(walk(r).records.size(), 3u);
    EXPECT_EQ(varn_close(r), VARN_OK);
  }
}

TEST_F(VarnTest, BadArgumentsAndHandles) {
  const varn_hdl_t h = create("volatile:/args.varn");
  const bytes k{1}, v{2};
  const varn_data_t kd = d(k), vd = d(v), dangling{nullptr, 4};
  int err = -1;

  EXPECT_EQ(varn_store(h, 3, &kd, &vd), VARN_ERR_BAD_ARG);  // no such mode
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, nullptr, &vd), VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &kd, nullptr), VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &dangling, &vd), VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &kd, &dangling), VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_move2location(h, VARN_MOVE_NEXT, &err), nullptr);  // no walk started
  EXPECT_EQ(err, VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_move2location(h, 2, &err), nullptr);
  EXPECT_EQ(err, VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_snapshot(h, 1, "volatile:/x"), VARN_ERR_BAD_ARG);
  EXPECT_EQ(varn_free_space(h, nullptr), VARN_ERR_BAD_ARG);
  EXPECT_EQ(walk(h).records.size(), 0u);

  ASSERT_EQ(varn_close(h), VARN_OK);
  // 0, a closed handle and one never handed out are all refused, by every call.
  for (const varn_hdl_t bad : {varn_hdl_t{0}, h, varn_hdl_t{h + 1000}}) {
    SCOPED_TRACE(bad);
    int32_t free_bytes = 0;
    int status = -1;
    EXPECT_EQ(varn_store(bad, VARN_STORE_ADD, &kd, &vd), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_delete(bad, &kd), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_max_key(bad, 1), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_max_value(bad, 1), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_version_set(bad, 1, 1), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_snapshot(bad, 0, "volatile:/y"), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_free_space(bad, &free_bytes), VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_shrink(bad, &status), 0u);
    EXPECT_EQ(status, VARN_ERR_BAD_HANDLE);
    EXPECT_EQ(varn_close(bad), VARN_ERR_BAD_HANDLE);
    for (auto call : std::vector<std::function<const varn_data_t*()>>{
             [&] { return varn_move2location(bad, VARN_MOVE_FIRST, &err); },
             [&] { return varn_getvalue(bad, &err); }, [&] { return varn2_fetch(bad, &kd, &err); }}) {
      err = -1;
      EXPECT_EQ(call(), nullptr);
      EXPECT_EQ(err, VARN_ERR_BAD_HANDLE);
    }
  }
  EXPECT_FALSE(fs::exists(vol_ / "y"));
}

TEST_F(VarnTest, UrisStayInsideTheirBaseFolder) {
  for (const char* uri : {"volatile:/../x", "volatile:a/../../x", "volatile:..", "nonvolatile:/a/..",
                          "bogus:/x", "file:/x", "VOLATILE:/x", "/x", "", "volatile:", "volatile:///", "volatile:/./"}) {
    SCOPED_TRACE(uri);
    int err = -1;
    EXPECT_EQ(varn_create(uri, &err), 0u);
    EXPECT_EQ(err, VARN_ERR_BAD_URI);
    EXPECT_EQ(varn_open(uri, &err), 0u);
    EXPECT_EQ(err, VARN_ERR_BAD_URI);
    EXPECT_EQ(varn_destroy(uri), VARN_ERR_BAD_URI);
  }
  EXPECT_EQ(varn_create(nullptr, nullptr), 0u);
  const varn_hdl_t h = create("volatile:/ok.varn");
  EXPECT_EQ(varn_snapshot(h, 0, "nonvolatile:/../escape.varn"), VARN_ERR_BAD_URI);
  EXPECT_FALSE(fs::exists(root_ / "escape.varn"));
  // Nothing was created outside the two base folders.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_TRUE(e.path() == vol_ || e.path() == nonvol_) << e.path();
  }

  // Empty and "." components are ignored; parents are created as needed.
  const varn_hdl_t a = create("volatile:a//b/./c.varn");
  EXPECT_TRUE(fs::is_regular_file(vol_ / "a" / "b" / "c.varn"));
  const varn_hdl_t b = create("nonvolatile:/kolva/tmp/fdmi_startup_cfg.varn");
  EXPECT_TRUE(fs::is_regular_file(nonvol_ / "kolva" / "tmp" / "fdmi_startup_cfg.varn"));
  for (varn_hdl_t x : {h, a, b}) EXPECT_EQ(varn_close(x), VARN_OK);
}

TEST(VarnFolders, DefaultsFollowTheEnvironment) {
  std::string tmpl = (fs::temp_directory_path() / "varn_env.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // Removed however the case ends.
  struct remove_on_exit {
    fs::path p;
    ~remove_on_exit() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  unsetenv("FDMI_VOLATILE_DIR");
  unsetenv("FDMI_NONVOLATILE_DIR");
  unsetenv("XDG_STATE_HOME");
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);

  const std::string name = "varn_env_" + std::to_string(getpid()) + ".varn";
  struct row {
    std::string uri;
    fs::path where;
  };
  std::vector<row> rows = {
      {"volatile:" + name, root / "run" / "fdmi" / "volatile" / name},
      {"nonvolatile:" + name, root / "home" / ".local" / "state" / "fdmi" / "nonvolatile" / name}};
  for (const row& r : rows) {
    int err = -1;
    const varn_hdl_t h = varn_create(r.uri.c_str(), &err);
    EXPECT_EQ(err, VARN_OK);
    EXPECT_TRUE(fs::is_regular_file(r.where)) << r.where;
    EXPECT_EQ(varn_close(h), VARN_OK);
  }

  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  int err = -1;
  varn_hdl_t h = varn_create(("nonvolatile:" + name).c_str(), &err);
  EXPECT_EQ(err, VARN_OK);
  EXPECT_TRUE(fs::is_regular_file(root / "state" / "fdmi" / "nonvolatile" / name));
  EXPECT_EQ(varn_close(h), VARN_OK);

  // With none of them set the stores fall back to a fixed folder shared by
  // every user of the machine; a test writes only inside its own folder, so
  // that last fallback is not exercised here.
}

TEST_F(VarnTest, RecordsPersistAcrossCloseAndReopenAndCreateWipes) {
  const char* uri = "nonvolatile:/persist.varn";
  varn_hdl_t h = create(uri);
  for (uint8_t i = 0; i < 50; ++i) put(h, {0x80, i}, filled(i * 100u, i));
  ASSERT_EQ(varn_close(h), VARN_OK);

  h = open(uri);
  const walk_result r = walk(h);
  ASSERT_EQ(r.records.size(), 50u);
  for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(r.records[i].second, filled(i * 100u, i));
  ASSERT_EQ(varn_close(h), VARN_OK);

  // Create makes a new, empty store over the old one.
  h = create(uri);
  EXPECT_EQ(walk(h).records.size(), 0u);
  ASSERT_EQ(varn_close(h), VARN_OK);
  h = open(uri);
  EXPECT_EQ(walk(h).records.size(), 0u);
}

TEST_F(VarnTest, WritesAreCommittedBeforeTheCallReturns) {
  // Two handles on one file see each other's writes at once.
  const varn_hdl_t a = create("volatile:/shared.varn");
  const varn_hdl_t b = open("volatile:/shared.varn");
  ASSERT_NE(a, b);
  put(a, {1}, {10});
  EXPECT_EQ(get(b, {1}).second, (bytes{10}));

  // A process that dies without closing leaves every returned write behind.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = -1;
    const varn_hdl_t c = varn_create("volatile:/crash.varn", &err);
    for (uint8_t i = 0; i < 10; ++i) {
      const bytes k{i}, v = filled(3000, i);
      const varn_data_t kd = d(k), vd = d(v);
      if (varn_store(c, VARN_STORE_ADD, &kd, &vd) != VARN_OK) _exit(1);
    }
    _exit(err == VARN_OK ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  const varn_hdl_t c = open("volatile:/crash.varn");
  const walk_result r = walk(c);
  ASSERT_EQ(r.records.size(), 10u);
  EXPECT_EQ(r.records[9].second, filled(3000, 9));
}

// Writes inside a transaction become durable together at commit and vanish
// whole at rollback, at a commit that fails, when its handle is closed (even
// with another one open on the file), and when the process dies before
// committing.
TEST_F(VarnTest, TransactionWritesBecomeDurableTogetherOrNotAtAll) {
  varn_hdl_t a = create("volatile:/txn.varn");
  put(a, {9}, {90});
  const bytes k1{1}, k2{2}, k9{9}, v{7};
  const varn_data_t k1d = d(k1), k2d = d(k2), k9d = d(k9), vd = d(v);
  auto write_three = [&] {
    ASSERT_EQ(varn_txn_begin(a), VARN_OK);
    ASSERT_EQ(varn_store(a, VARN_STORE_ADD, &k1d, &vd), VARN_OK);
    ASSERT_EQ(varn_store(a, VARN_STORE_ADD, &k2d, &vd), VARN_OK);
    ASSERT_EQ(varn_delete(a, &k9d), VARN_OK);
    EXPECT_EQ(get(a, {1}).second, v);  // held writes are read back
  };
  const walk_result untouched = walk(a);

  write_three();
  EXPECT_EQ(varn_txn_rollback(a), VARN_OK);
  EXPECT_EQ(walk(a).records, untouched.records);

  write_three();
  varn_fault_set("txn_commit", 1, VARN_ERR_FULL);
  EXPECT_EQ(varn_txn_commit(a), VARN_ERR_FULL);
  EXPECT_EQ(walk(a).records, untouched.records);
  EXPECT_EQ(varn_txn_commit(a), VARN_ERR_TXN);  // it is over

  write_three();
  EXPECT_EQ(varn_txn_commit(a), VARN_OK);
  const std::vector<std::pair<bytes, bytes>> committed = {{k1, v}, {k2, v}};
  EXPECT_EQ(walk(a).records, committed);

  // Closed with a transaction open: dropped, and the other handle on the
  // file writes on its own again.
  const varn_hdl_t b = open("volatile:/txn.varn");
  ASSERT_EQ(varn_txn_begin(a), VARN_OK);
  ASSERT_EQ(varn_delete(a, &k1d), VARN_OK);
  ASSERT_EQ(varn_close(a), VARN_OK);
  EXPECT_EQ(walk(b).records, committed);
  EXPECT_EQ(varn_txn_begin(b), VARN_OK);
  EXPECT_EQ(varn_txn_rollback(b), VARN_OK);
  ASSERT_EQ(varn_close(b), VARN_OK);

  // A process that dies inside a transaction leaves none of it.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = -1;
    const varn_hdl_t c = varn_open("volatile:/txn.varn", &err);
    if (err != VARN_OK || varn_txn_begin(c) != VARN_OK) _exit(1);
    for (uint8_t i = 10; i < 20; ++i) {
      const bytes k{i}, val = filled(3000, i);
      const varn_data_t kd = d(k), vald = d(val);
      if (varn_store(c, VARN_STORE_ADD, &kd, &vald) != VARN_OK) _exit(1);
    }
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(walk(open("volatile:/txn.varn")).records, committed);
}

TEST_F(VarnTest, TransactionsAreOnePerFileAndNeedOneOpen) {
  const varn_hdl_t h = create("volatile:/txn1.varn");
  const varn_hdl_t other = open("volatile:/txn1.varn");
  EXPECT_EQ(varn_txn_commit(h), VARN_ERR_TXN);
  EXPECT_EQ(varn_txn_rollback(h), VARN_ERR_TXN);
  ASSERT_EQ(varn_txn_begin(h), VARN_OK);
  EXPECT_EQ(varn_txn_begin(h), VARN_ERR_TXN);
  EXPECT_NE(varn_txn_begin(other), VARN_OK);  // the file has one open already
  EXPECT_EQ(varn_txn_commit(h), VARN_OK);
  EXPECT_EQ(varn_txn_begin(h + 100), VARN_ERR_BAD_HANDLE);
  EXPECT_EQ(varn_txn_commit(h + 100), VARN_ERR_BAD_HANDLE);
  varn_fault_set("txn_begin", 1, 0x4321);
  EXPECT_EQ(varn_txn_begin(h), 0x4321);
  EXPECT_EQ(varn_txn_commit(h), VARN_ERR_TXN);  // a begin that failed opened nothing
  // Writes outside a transaction still commit one by one.
  put(h, {1}, {1});
  EXPECT_EQ(walk(other).records.size(), 1u);
}

TEST_F(VarnTest, OpenRefusesMissingForeignAndDamagedFiles) {
  int err = 0;
  EXPECT_EQ(varn_open("volatile:/missing.varn", &err), 0u);
  EXPECT_EQ(err, VARN_ERR_OPEN);
  EXPECT_FALSE(fs::exists(vol_ / "missing.varn"));

  fs::create_directories(vol_);
  write_file(vol_ / "empty.varn", {});
  write_file(vol_ / "text.varn", bytes(5000, 'x'));
  {
    // A valid SQLite database that is not one of ours.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((vol_ / "foreign.varn").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kv(k BLOB, v BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  for (const char* name : {"empty.varn", "text.varn", "foreign.varn"}) {
    SCOPED_TRACE(name);
    const bytes before = read_file(vol_ / name);
    err = 0;
    EXPECT_EQ(varn_open((std::string("volatile:/") + name).c_str(), &err), 0u);
    EXPECT_EQ(err, VARN_ERR_OPEN);
    EXPECT_EQ(read_file(vol_ / name), before);
  }
}

TEST_F(VarnTest, DamagedStoreFailsCallsWithoutCrashing) {
  const char* uri = "volatile:/damaged.varn";
  varn_hdl_t h = create(uri);
  for (uint8_t i = 0; i < 40; ++i) put(h, {i}, filled(3000, i));
  ASSERT_EQ(varn_close(h), VARN_OK);
  bytes file = read_file(vol_ / "damaged.varn");
  ASSERT_GT(file.size(), 8192u);
  for (size_t i = 4096; i < file.size(); i += 7) file[i] = static_cast<uint8_t>(i * 31);
  write_file(vol_ / "damaged.varn", file);

  int err = 0;
  h = varn_open(uri, &err);
  if (h == 0) {
    EXPECT_EQ(err, VARN_ERR_OPEN);
    return;
  }
  // Whatever survives, every call answers with a code.
  const walk_result r = walk(h);
  EXPECT_TRUE(r.end_err == VARN_ERR_NOT_FOUND || r.end_err == VARN_ERR_IO) << r.end_err;
  const bytes k{200}, v{1};
  const varn_data_t kd = d(k), vd = d(v);
  const int rc = varn_store(h, VARN_STORE_ADD, &kd, &vd);
  EXPECT_TRUE(rc == VARN_OK || rc == VARN_ERR_IO) << rc;
  EXPECT_EQ(varn_close(h), VARN_OK);
}

// Runs f in a child process; its exit status (-1 when it died of a signal).
int in_child(const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid == 0) _exit(f());
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return -2;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// A store written by a process that died without closing it: its last
// writes are only in the -wal file.
int crashed_writer(const char* uri, uint8_t n) {
  int err = -1;
  const varn_hdl_t h = varn_create(uri, &err);
  if (h == 0) return 1;
  for (uint8_t i = 0; i < n; ++i) {
    const bytes k{i}, v = filled(1000, i);
    const varn_data_t kd = d(k), vd = d(v);
    if (varn_store(h, VARN_STORE_ADD, &kd, &vd) != VARN_OK) return 2;
  }
  return 0;
}

TEST_F(VarnTest, SalvageMovesTheFileAndItsLogAsideAndKeepsWhatReads) {
  varn_salvage_t info{};
  EXPECT_EQ(varn_salvage("volatile:/none.varn", &info), VARN_ERR_NOT_FOUND);
  const varn_hdl_t open_here = create("volatile:/busy.varn");
  EXPECT_EQ(varn_salvage("volatile:/busy.varn", &info), VARN_ERR_BUSY);
  EXPECT_EQ(varn_close(open_here), VARN_OK);

  // Sound, with its last writes only in the log: everything is kept, and
  // the files set aside are exactly the ones found.
  ASSERT_EQ(in_child([] { return crashed_writer("volatile:/crashed.varn", 30); }), 0);
  const fs::path file = vol_ / "crashed.varn";
  const bytes main_before = read_file(file), wal_before = read_file(fs::path(file.string() + "-wal"));
  ASSERT_FALSE(wal_before.empty());
  ASSERT_EQ(varn_salvage("volatile:/crashed.varn", &info), VARN_OK);
  const fs::path aside = info.aside;
  EXPECT_EQ(aside.parent_path(), vol_);
  EXPECT_TRUE(aside.filename().string().starts_with("crashed.varn.damaged-")) << aside;
  EXPECT_EQ(read_file(aside), main_before);
  EXPECT_EQ(read_file(fs::path(aside.string() + "-wal")), wal_before);
  EXPECT_EQ(info.kept, 30u);
  EXPECT_EQ(info.unreadable, 0u);
  varn_hdl_t h = open("volatile:/crashed.varn");
  const walk_result all = walk(h);
  ASSERT_EQ(all.records.size(), 30u);
  EXPECT_EQ(all.records[29].second, filled(1000, 29));
  EXPECT_EQ(varn_check(h), VARN_OK);
  ASSERT_EQ(varn_close(h), VARN_OK);

  // Garbage over a few pages of a store that still opens: the check finds
  // it, and the records outside those pages are kept.
  h = create("volatile:/spoilt.varn");
  for (uint8_t i = 0; i < 120; ++i) put(h, {i}, filled(500, i));
  ASSERT_EQ(varn_close(h), VARN_OK);
  bytes b = read_file(vol_ / "spoilt.varn");
  ASSERT_GT(b.size(), 12u * 4096);
  for (size_t i = 8 * 4096; i < 10 * 4096; ++i) b[i] = static_cast<uint8_t>(i * 131);
  write_file(vol_ / "spoilt.varn", b);
  h = open("volatile:/spoilt.varn");
  EXPECT_EQ(varn_check(h), VARN_ERR_DAMAGED);
  ASSERT_EQ(varn_close(h), VARN_OK);
  ASSERT_EQ(varn_salvage("volatile:/spoilt.varn", &info), VARN_OK);
  EXPECT_GT(info.kept, 60u);
  EXPECT_LT(info.kept, 120u);
  EXPECT_GE(info.unreadable, 1u);
  h = open("volatile:/spoilt.varn");
  const walk_result kept = walk(h);
  EXPECT_EQ(kept.records.size(), info.kept);
  for (const auto& [k, v] : kept.records) EXPECT_EQ(v, filled(500, k[0]));  // each record whole
  EXPECT_EQ(varn_check(h), VARN_OK);

  ASSERT_EQ(varn_close(h), VARN_OK);

  // A crashed store damaged after the crash, on a page its log does not
  // hold (the limits' table): the failing open or check writes neither to
  // the file nor to its log before they go aside. (Damage to a page that the log
  // holds a newer copy of is no damage: the store reads whole through it.)
  {
    const size_t at = 3 * 4096;
    write_file(vol_ / "spoilt.varn", {});
    ASSERT_EQ(varn_destroy("volatile:/spoilt.varn"), VARN_OK);
    ASSERT_EQ(in_child([] { return crashed_writer("volatile:/spoilt.varn", 40); }), 0);
    bytes main = read_file(vol_ / "spoilt.varn");
    ASSERT_GT(main.size(), at + 4096);
    for (size_t i = at; i < at + 4096; ++i) main[i] = static_cast<uint8_t>(i * 7 + 1);
    write_file(vol_ / "spoilt.varn", main);
    const bytes wal = read_file(vol_ / "spoilt.varn-wal");
    ASSERT_FALSE(wal.empty());
    int err = 0;
    h = varn_open("volatile:/spoilt.varn", &err);  // may already be refused
    if (h != 0) {
      EXPECT_EQ(varn_check(h), VARN_ERR_DAMAGED);
      ASSERT_EQ(varn_close(h), VARN_OK);
    }

    ASSERT_EQ(varn_salvage("volatile:/spoilt.varn", &info), VARN_OK);
    EXPECT_EQ(read_file(info.aside), main);
    EXPECT_EQ(read_file(std::string(info.aside) + "-wal"), wal);
  }

  // A second recovery within the same second gets a name of its own.
  write_file(vol_ / "spoilt.varn", {});
  varn_salvage_t again{};
  ASSERT_EQ(varn_salvage("volatile:/spoilt.varn", &again), VARN_OK);
  EXPECT_NE(std::string(again.aside), std::string(info.aside));
  EXPECT_TRUE(fs::exists(info.aside));
  EXPECT_TRUE(fs::exists(again.aside));
}

// The rows the database file alone holds, read as another process would.
int rows_in_file(const fs::path& file) {
  const std::string uri = "file:" + file.string() + "?immutable=1";
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM kv", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST_F(VarnTest, CheckpointFoldsTheLogIntoTheFileWithoutBreakingAWalk) {
  const varn_hdl_t h = create("volatile:/fold.varn");
  for (uint8_t i = 0; i < 20; ++i) put(h, {i}, filled(100, i));
  const fs::path file = vol_ / "fold.varn";
  ASSERT_LT(rows_in_file(file), 20);  // the last writes are in the log only
  int err = -1;
  ASSERT_NE(varn_move2location(h, VARN_MOVE_FIRST, &err), nullptr);
  EXPECT_EQ(varn_checkpoint(h), VARN_OK);
  EXPECT_EQ(rows_in_file(file), 20);
  EXPECT_EQ(fs::file_size(fs::path(file.string() + "-wal")), 0u);
  const varn_data_t* k = varn_move2location(h, VARN_MOVE_NEXT, &err);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(as_bytes(k), (bytes{1}));
  EXPECT_EQ(varn_checkpoint(0), VARN_ERR_BAD_HANDLE);
  ASSERT_EQ(varn_close(h), VARN_OK);
}

// An index entry naming a row the table does not hold: every page still
// reads, but an ordered walk fails on it each time, so the check must find it.
TEST_F(VarnTest, CheckFindsAnIndexThatNamesARowTheTableLacks) {
  varn_hdl_t h = create("volatile:/index.varn");
  for (uint8_t i = 1; i <= 3; ++i) put(h, {i}, {static_cast<uint8_t>(i * 10)});
  ASSERT_EQ(varn_close(h), VARN_OK);
  // The index cell of key {2}: payload size, record header (blob of 1 byte,
  // 8-bit integer), key, rowid 2. The rowid becomes 127.
  bytes b = read_file(vol_ / "index.varn");
  const bytes cell{0x05, 0x03, 0x0e, 0x01, 0x02, 0x02};
  const auto at = std::search(b.begin(), b.end(), cell.begin(), cell.end());
  ASSERT_NE(at, b.end());
  ASSERT_EQ(std::search(at + 1, b.end(), cell.begin(), cell.end()), b.end());
  *(at + 5) = 0x7f;
  write_file(vol_ / "index.varn", b);

  h = open("volatile:/index.varn");
  const walk_result r = walk(h);
  EXPECT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.end_err, VARN_ERR_IO);
  EXPECT_EQ(varn_check(h), VARN_ERR_DAMAGED);
  ASSERT_EQ(varn_close(h), VARN_OK);
}

// Other processes are locked out of a store open here (and so never take it
// for a damaged one); they read its database file with immutable=1, which
// holds every write up to the last checkpoint.
TEST_F(VarnTest, OtherProcessesAreLockedOutAndReadTheFileAsImmutable) {
  const varn_hdl_t h = create("volatile:/held.varn");
  for (uint8_t i = 0; i < 20; ++i) put(h, {i}, {i});
  const fs::path file = vol_ / "held.varn";
  // Any reader with locks, such as the sqlite3 tool.
  auto locked_out = [&file] {
    sqlite3* other = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(other, "SELECT count(*) FROM kv", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    return rc == SQLITE_BUSY ? 0 : 1;
  };
  EXPECT_EQ(in_child(locked_out), 0);
  const std::string uri = "file:" + (vol_ / "held.varn").string() + "?immutable=1";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM kv", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_GE(sqlite3_column_int(st, 0), 16);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The handle here is unaffected.
  put(h, {99}, {99});
  EXPECT_EQ(walk(h).records.size(), 21u);
  ASSERT_EQ(varn_close(h), VARN_OK);

  // The other way round: a file another holder keeps locked does not open.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM kv", nullptr, nullptr, nullptr),
            SQLITE_OK);
  int err = 0;
  EXPECT_EQ(varn_open("volatile:/held.varn", &err), 0u);
  EXPECT_EQ(err, VARN_ERR_BUSY);
  sqlite3_close(holder);
  EXPECT_NE(open("volatile:/held.varn"), 0u);
}

// No -shm file is ever mapped, so files made unwritable under a running
// store fail its writes with a code instead of ending the process (a mapped
// -shm made immutable used to raise SIGBUS on the next write).
TEST_F(VarnTest, UnwritableFilesFailWritesAndNeverKillTheProcess) {
  const char* uri = "volatile:/frozen.varn";
  varn_hdl_t h = create(uri);
  put(h, {1}, {1});
  const fs::path file = vol_ / "frozen.varn";
  const fs::path wal = file.string() + "-wal", shm = file.string() + "-shm";
  EXPECT_FALSE(fs::exists(shm));
  ASSERT_EQ(varn_close(h), VARN_OK);

  // An immutable -shm left beside the file is never used.
  write_file(shm, bytes(32768, 0));
  auto chattr = [](const char* flag, const fs::path& p) {
    const std::string cmd = std::string("chattr ") + flag + " '" + p.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  };
  if (!chattr("+i", shm)) GTEST_SKIP() << "chattr +i is not available here (needs root and a file system with it)";
  // Whatever fails below, the folder can still be removed afterwards.
  struct thaw {
    std::function<void()> f;
    ~thaw() { f(); }
  } thaw_all{[&] {
    for (const auto& p : {wal, file, shm}) chattr("-i", p);
  }};
  h = open(uri);
  put(h, {2}, {2});
  ASSERT_TRUE(fs::exists(wal));

  // The log and the database file made immutable while the store writes.
  ASSERT_TRUE(chattr("+i", wal));
  ASSERT_TRUE(chattr("+i", file));
  int failed = 0;
  for (uint8_t i = 10; i < 40; ++i) {
    const bytes k{i}, v = filled(3000, i);
    const varn_data_t kd = d(k), vd = d(v);
    const int rc = varn_store(h, VARN_STORE_ADD, &kd, &vd);
    EXPECT_TRUE(rc == VARN_OK || rc == VARN_ERR_IO) << rc;
    failed += rc != VARN_OK;
  }
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(chattr("-i", wal));
  EXPECT_TRUE(chattr("-i", file));
  EXPECT_TRUE(chattr("-i", shm));
  // Writable again: the store carries on with what it committed.
  put(h, {3}, {3});
  EXPECT_EQ(get(h, {2}).second, (bytes{2}));
  EXPECT_EQ(get(h, {3}).second, (bytes{3}));
}

TEST_F(VarnTest, SnapshotCopiesTheWholeStoreAndOpens) {
  const varn_hdl_t h = create("volatile:/src.varn");
  for (uint8_t i = 0; i < 20; ++i) put(h, {0x80, i}, filled(1000, i));
  ASSERT_EQ(varn_snapshot(h, 0, "nonvolatile:/saved/dir/copy.varn"), VARN_OK);

  // The source goes on independently of its copy.
  put(h, {0x81}, {1});
  const varn_hdl_t c = open("nonvolatile:/saved/dir/copy.varn");
  const walk_result r = walk(c);
  ASSERT_EQ(r.records.size(), 20u);
  EXPECT_EQ(r.records[19], std::make_pair(bytes{0x80, 19}, filled(1000, 19)));
  // Nothing is left beside the target but the store and SQLite's own files.
  for (const auto& e : fs::directory_iterator(nonvol_ / "saved" / "dir")) {
    EXPECT_TRUE(e.path().filename().string().starts_with("copy.varn")) << e.path();
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  // A snapshot onto the store's own file changes nothing.
  EXPECT_EQ(varn_snapshot(h, 0, "volatile:/src.varn"), VARN_OK);
  put(h, {0x82}, {2});
  EXPECT_EQ(walk(h).records.size(), 22u);
}

TEST_F(VarnTest, SnapshotReplacesAnExistingTargetAndItsStaleLog) {
  // The target holds other records; its WAL, saved while it was live, is put
  // back after its close as a crashed writer would have left it.
  const varn_hdl_t t = create("volatile:/target.varn");
  for (uint8_t i = 0; i < 30; ++i) put(t, {0x10, i}, filled(2000, 0xee));
  const fs::path target = vol_ / "target.varn";
  const bytes stale_wal = read_file(fs::path(target.string() + "-wal"));
  ASSERT_FALSE(stale_wal.empty());
  ASSERT_EQ(varn_close(t), VARN_OK);
  write_file(fs::path(target.string() + "-wal"), stale_wal);

  const varn_hdl_t s = create("volatile:/source.varn");
  put(s, {0x20}, {0x42});
  ASSERT_EQ(varn_snapshot(s, 0, "volatile:/target.varn"), VARN_OK);

  const varn_hdl_t c = open("volatile:/target.varn");
  const walk_result r = walk(c);
  EXPECT_EQ(r.end_err, VARN_ERR_NOT_FOUND);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0], std::make_pair(bytes{0x20}, bytes{0x42}));
}

TEST_F(VarnTest, SnapshotOntoAStoreOpenHereReplacesItInPlace) {
  // As a repeated synchronisation does: the target is still open.
  const varn_hdl_t t = create("volatile:/live.varn");
  ASSERT_EQ(varn_max_key(t, 4), VARN_OK);
  for (uint8_t i = 0; i < 5; ++i) put(t, {0x10, i}, {1});
  const varn_hdl_t s = create("volatile:/fresh.varn");
  put(s, {0x20, 0, 0, 0, 0, 0}, {2});
  ASSERT_EQ(varn_snapshot(s, 0, "volatile:/live.varn"), VARN_OK);

  const varn_hdl_t n = open("volatile:/live.varn");
  const std::vector<std::pair<bytes, bytes>> want = {{{0x20, 0, 0, 0, 0, 0}, {2}}};
  EXPECT_EQ(walk(n).records, want);
  EXPECT_EQ(walk(t).records, want);  // the old handle sees the copy, limits included
  put(t, {0x30, 0, 0, 0, 0, 0}, {3});

  // Closing the old handle must not take the log of the store from under n.
  ASSERT_EQ(varn_close(t), VARN_OK);
  put(n, {0x40}, {4});
  const varn_hdl_t m = open("volatile:/live.varn");
  EXPECT_EQ(get(m, {0x40}).second, (bytes{4}));
  EXPECT_EQ(walk(m).records.size(), 3u);
}

TEST_F(VarnTest, CreateOverAStoreOpenHereEmptiesItAndDestroyWaits) {
  const varn_hdl_t t = create("volatile:/open.varn");
  ASSERT_EQ(varn_max_key(t, 2), VARN_OK);
  put(t, {1}, {1});
  EXPECT_EQ(varn_destroy("volatile:/open.varn"), VARN_ERR_BUSY);
  EXPECT_EQ(get(t, {1}).first, VARN_OK);

  const varn_hdl_t c = create("volatile:/open.varn");
  EXPECT_EQ(walk(c).records.size(), 0u);
  EXPECT_EQ(walk(t).records.size(), 0u);
  put(t, {1, 2, 3}, {1});  // the limit went with the old store
  EXPECT_EQ(get(c, {1, 2, 3}).second, (bytes{1}));
  ASSERT_EQ(varn_close(t), VARN_OK);
  ASSERT_EQ(varn_close(c), VARN_OK);
  EXPECT_EQ(varn_destroy("volatile:/open.varn"), VARN_OK);
}

TEST_F(VarnTest, FreeSpaceAfterDeletesAndShrinkKeepsRecords) {
  const varn_hdl_t h = create("nonvolatile:/shrink.varn");
  for (uint8_t i = 0; i < 200; ++i) put(h, {i}, filled(3000, i));
  int32_t free_bytes = -1;
  ASSERT_EQ(varn_free_space(h, &free_bytes), VARN_OK);
  EXPECT_EQ(free_bytes, 0);

  for (uint8_t i = 0; i < 200; ++i) {
    if (i % 10 == 0) continue;
    const bytes k{i};
    const varn_data_t kd = d(k);
    ASSERT_EQ(varn_delete(h, &kd), VARN_OK);
  }
  ASSERT_EQ(varn_free_space(h, &free_bytes), VARN_OK);
  // 180 values of 3000 bytes freed, in whole pages of 4096 bytes; the store
  // never held more than two pages per record.
  EXPECT_GE(free_bytes, 180 * 3000);
  EXPECT_LE(free_bytes, 200 * 2 * 4096);

  int status = -1;
  const varn_hdl_t s = varn_shrink(h, &status);
  ASSERT_EQ(status, VARN_OK);
  ASSERT_NE(s, 0u);
  ASSERT_EQ(varn_free_space(s, &free_bytes), VARN_OK);
  EXPECT_EQ(free_bytes, 0);
  EXPECT_LT(fs::file_size(nonvol_ / "shrink.varn"), 200u * 3000u / 4);

  const walk_result r = walk(s);
  ASSERT_EQ(r.records.size(), 20u);
  EXPECT_EQ(r.records[5], std::make_pair(bytes{50}, filled(3000, 50)));
  put(s, {0xff}, {1});
  ASSERT_EQ(varn_close(s), VARN_OK);
  const varn_hdl_t again = open("nonvolatile:/shrink.varn");
  EXPECT_EQ(walk(again).records.size(), 21u);
}

TEST_F(VarnTest, DestroyRemovesTheStore) {
  const varn_hdl_t h = create("volatile:/gone.varn");
  put(h, {1}, {1});
  ASSERT_EQ(varn_close(h), VARN_OK);
  EXPECT_EQ(varn_destroy("volatile:/gone.varn"), VARN_OK);
  EXPECT_TRUE(fs::is_empty(vol_));
  int err = 0;
  EXPECT_EQ(varn_open("volatile:/gone.varn", &err), 0u);
  EXPECT_EQ(err, VARN_ERR_OPEN);
  EXPECT_EQ(varn_destroy("volatile:/gone.varn"), VARN_ERR_NOT_FOUND);
}

TEST_F(VarnTest, FaultFiresOnTheNthCallAndLeavesTheStoreAlone) {
  const varn_hdl_t h = create("volatile:/faults.varn");
  constexpr int kCode = 0x1234;
  varn_fault_set("store", 3, kCode);
  const bytes v{9};
  const varn_data_t vd = d(v);
  std::vector<int> results;
  for (uint8_t i = 1; i <= 4; ++i) {
    const bytes k{i};
    const varn_data_t kd = d(k);
    results.push_back(varn_store(h, VARN_STORE_ADD, &kd, &vd));
  }
  EXPECT_EQ(results, (std::vector<int>{VARN_OK, VARN_OK, kCode, VARN_OK}));
  EXPECT_EQ(get(h, {3}).first, VARN_ERR_NOT_FOUND);

  // Several at once, on pointer-returning calls too: null and the code.
  varn_fault_set("move2location", 2, kCode + 1);
  varn_fault_set("getvalue", 1, kCode + 2);
  varn_fault_set("fetch", 1, kCode + 3);
  int err = -1;
  EXPECT_NE(varn_move2location(h, VARN_MOVE_FIRST, &err), nullptr);
  EXPECT_EQ(varn_getvalue(h, &err), nullptr);
  EXPECT_EQ(err, kCode + 2);
  EXPECT_EQ(varn_move2location(h, VARN_MOVE_NEXT, &err), nullptr);
  EXPECT_EQ(err, kCode + 1);
  const bytes k1{1};
  const varn_data_t k1d = d(k1);
  EXPECT_EQ(varn2_fetch(h, &k1d, &err), nullptr);
  EXPECT_EQ(err, kCode + 3);
  // The failed move kept the position: the walk goes on from key 1.
  const varn_data_t* k = varn_move2location(h, VARN_MOVE_NEXT, &err);
  EXPECT_EQ(as_bytes(k), (bytes{2}));

  // A failing create makes no file; a failing close keeps the handle open.
  varn_fault_set("create", 1, kCode);
  err = -1;
  EXPECT_EQ(varn_create("volatile:/never.varn", &err), 0u);
  EXPECT_EQ(err, kCode);
  EXPECT_FALSE(fs::exists(vol_ / "never.varn"));
  varn_fault_set("close", 1, kCode);
  EXPECT_EQ(varn_close(h), kCode);
  EXPECT_EQ(get(h, {1}).first, VARN_OK);

  // nth 0 disarms one operation; null clears the rest.
  varn_fault_set("delete", 1, kCode);
  varn_fault_set("delete", 0, 0);
  varn_fault_set("snapshot", 1, kCode);
  varn_fault_set(nullptr, 0, 0);
  EXPECT_EQ(varn_delete(h, &k1d), VARN_OK);
  EXPECT_EQ(varn_snapshot(h, 0, "volatile:/copy.varn"), VARN_OK);
  EXPECT_EQ(varn_close(h), VARN_OK);
}

TEST_F(VarnTest, EveryOperationCanBeFaulted) {
  const varn_hdl_t h = create("volatile:/every.varn");
  put(h, {1}, {1});
  constexpr int kCode = 0x4321;
  const bytes k{1};
  const varn_data_t kd = d(k);
  int err = 0;
  int32_t free_bytes = 0;
  struct row {
    const char* op;
    std::function<int()> call;  // the code the call reported
  };
  const std::vector<row> rows = {
      {"open", [&] { varn_open("volatile:/every.varn", &err); return err; }},
      {"store", [&] { return varn_store(h, VARN_STORE_REPLACE, &kd, &kd); }},
      {"delete", [&] { return varn_delete(h, &kd); }},
      {"max_key", [&] { return varn_max_key(h, 1); }},
      {"max_value", [&] { return varn_max_value(h, 1); }},
      {"version_set", [&] { return varn_version_set(h, 1, 1); }},
      {"snapshot", [&] { return varn_snapshot(h, 0, "volatile:/every_copy.varn"); }},
      {"free_space", [&] { return varn_free_space(h, &free_bytes); }},
      {"shrink", [&] { return varn_shrink(h, &err) == 0 ? err : VARN_OK; }},
      {"destroy", [&] { return varn_destroy("volatile:/every.varn"); }},
      {"check", [&] { return varn_check(h); }},
      {"checkpoint", [&] { return varn_checkpoint(h); }},
      {"salvage", [&] { return varn_salvage("volatile:/every.varn", nullptr); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    varn_fault_set(r.op, 1, kCode);
    EXPECT_EQ(r.call(), kCode);
  }
  // None of them touched the store.
  EXPECT_EQ(get(h, {1}).second, (bytes{1}));
  EXPECT_FALSE(fs::exists(vol_ / "every_copy.varn"));
  EXPECT_EQ(varn_close(h), VARN_OK);
  const varn_hdl_t again = open("volatile:/every.varn");
  const bytes big(64, 1);
  const varn_data_t bd = d(big);
  EXPECT_EQ(varn_store(again, VARN_STORE_ADD, &bd, &bd), VARN_OK);  // limits not set by the faulted calls
}

}  // namespace
