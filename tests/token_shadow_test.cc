// The shadow a token directory may hold, as a device describes it: a size
// the library never writes is not believed.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "crypto/bio/bss_token.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/nordaio/lib.h"
#include "tests/support/alloc_hooks.h"

namespace {

// A device whose directory holds a shadow of the given size and nothing
// else; every read of it is counted.
struct Device {
  long shadow_size = 0;
  int reads = 0;
};
Device g_device;

int Begin(TOKEN_STREAM *, bool) { return 1; }
void End(TOKEN_STREAM *) {}
void Key(TOKEN_STREAM *, uint8_t key[TOKEN_KEY_SIZE]) { memset(key, 1, TOKEN_KEY_SIZE); }
int Stat(TOKEN_STREAM *, const uint8_t *key, long *size) {
  if (key != nullptr) return 0;
  *size = g_device.shadow_size;
  return 1;
}
int Read(TOKEN_STREAM *, const uint8_t *, char *buf, long size) {
  ++g_device.reads;
  memset(buf, 'x', static_cast<size_t>(size));
  return 1;
}
int Create(TOKEN_STREAM *, const uint8_t *, const char *, long) { return TOKEN_CREATE_FAILED; }
int Remove(TOKEN_STREAM *, const uint8_t *, bool) { return 0; }
void Report(TOKEN_STREAM *) {}

const TOKEN_FILES kFiles = {nullptr, Begin, End,    Key,    Stat,  Read, Create, Remove, nullptr,
                            nullptr, Report, Report, 65535, false, false};

TOKEN_FAMILY Family() {
  TOKEN_FAMILY f;
  memset(&f, 0, sizeof(f));
  f.files = &kFiles;
  return f;
}

TOKEN_FILE_INFO *NewInfo(void *) { return static_cast<TOKEN_FILE_INFO *>(nordaio::ZeroAlloc(sizeof(TOKEN_FILE_INFO))); }
void KeyName(const uint8_t *, char name[8]) { memcpy(name, "0101", 5); }
void ReleaseInfo(void *info) { LIB_free(info); }

// A shadow longer than the largest file the device holds is none the
// library wrote: it is left alone as someone else's file, without being
// read (or allocated at the size the device claims), and stays listed.
TEST(TokenShadow, AShadowLongerThanAnyFileIsForeignAndNotRead) {
  const TOKEN_FAMILY family = Family();
  for (long size : {65536L, 0x7FFFFFFFL}) {
    SCOPED_TRACE(size);
    g_device = Device();
    g_device.shadow_size = size;
    TOKEN_STREAM ts;
    memset(&ts, 0, sizeof(ts));
    ts.family = &family;
    testsupport::CountingHooks hooks;
    uint8_t key[TOKEN_KEY_SIZE];
    long len = -1;
    bool failed = true;
    ASSERT_EQ(kTokenShadowForeign, TOKEN_shadow_probe(&ts, key, &len, &failed));
    EXPECT_FALSE(failed);
    ASSERT_EQ(0, g_device.reads);
    EXPECT_LT(hooks.total_bytes(), 65536);

    CADB_LIST *list = CADB_LIST_new();
    ASSERT_NE(nullptr, list);
    TOKEN_FILE_INFO *shadow = NewInfo(nullptr);
    memcpy(shadow->name, "fffe", 5);
    shadow->is_file = 1;
    ASSERT_EQ(1, CADB_LIST_push(list, shadow));
    EXPECT_TRUE(TOKEN_list_resolve(&ts, list, "fffe", KeyName, NewInfo, nullptr));
    EXPECT_EQ(1, CADB_LIST_count(list));
    EXPECT_STREQ("fffe", shadow->name) << "someone else's file stays listed";
    CADB_LIST_free(list, ReleaseInfo);
    EXPECT_EQ(0, g_device.reads);
  }
  // At the largest size a file can have it is read and judged.
  g_device = Device();
  g_device.shadow_size = 65535;
  TOKEN_STREAM ts;
  memset(&ts, 0, sizeof(ts));
  ts.family = &family;
  uint8_t key[TOKEN_KEY_SIZE];
  long len = -1;
  bool failed = true;
  EXPECT_EQ(kTokenShadowForeign, TOKEN_shadow_probe(&ts, key, &len, &failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(1, g_device.reads);
  ERR_clear_queue();
}

}  // namespace
