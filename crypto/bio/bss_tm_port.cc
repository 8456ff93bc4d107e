// The Touch Memory back-end's adapter ports: the default port from the
// machine settings, the check of a port (a session and TMSetup), the scan
// for a working one, and the cache of ports that answered.
#include <string.h>

#include "crypto/bio/bss_tm.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"
#include "platform/platform.h"

namespace plat = nordaio::platform;

namespace {

// ---- Port cache ---------------------------------------------------------------

struct CachedPort {
  int16_t number;
  int16_t type;
  int32_t valid;
};

CachedPort g_cache[IBUTTON_PORT_CACHE_SIZE];
int g_cache_count = 0;

// Under LOCK_DEBUG_MALLOC.
bool InCache(int16_t number, int16_t type) {
  for (int i = 0; i < g_cache_count; ++i)
    if (g_cache[i].number == number && g_cache[i].type == type) return true;
  return false;
}

// The C runtime's atoi on a bounded text, without its overflow: leading
// blanks, a sign, then digits; values beyond the int range are clamped.
long DecimalValue(const char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v < 100000000L) v = v * 10 + (*s - '0');
  }
  return negative ? -v : v;
}

}  // namespace

void IBUTTON_port_cache_clear() {
  nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
  memset(g_cache, 0, sizeof(g_cache));
  g_cache_count = 0;
}

int IBUTTON_read_default_port(int16_t *number, int16_t *type) {
  char buf[255];
  if (!plat::ReadMachineSetting(IBUTTON_SETTINGS_KEY, "DefaultPortNum", buf, sizeof(buf))) return 0;
  long n = DecimalValue(buf);
  if (!plat::ReadMachineSetting(IBUTTON_SETTINGS_KEY, "DefaultPortType", buf, sizeof(buf))) return 0;
  long t = DecimalValue(buf);
  if (n < 0 || n > 15 || t < 0 || t > 15) return 0;
  *number = static_cast<int16_t>(n);
  *type = static_cast<int16_t>(t);
  return 1;
}

int IBUTTON_check_port(int16_t number, int16_t type) {
  {
    nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
    if (InCache(number, type)) return 1;
  }
  int result = 0;
  int32_t session = 0;
  {
    // Held while the port is tried, so that other threads wait for the
    // answer instead of trying the same port at once.
    nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
    // Another thread may have cached the port meanwhile: no duplicate.
    if (InCache(number, type)) return 1;
    if (g_cache_count < IBUTTON_PORT_CACHE_SIZE) {
      session = IBUTTON_start_session(number, type);
      if (session > 0) {
        int16_t r = IBUTTON_setup(session);
        if (r == 1 || r == 2) {
          g_cache[g_cache_count].number = number;
          g_cache[g_cache_count].type = type;
          g_cache[g_cache_count].valid = 1;
          ++g_cache_count;
          result = 1;
        }
      }
    }
  }
  if (session > 0) IBUTTON_end_session(session);
  return result;
}

int IBUTTON_select_port(int16_t *number, int16_t *type) {
  int16_t n = 0, t = 0;
  if (IBUTTON_read_default_port(&n, &t) && IBUTTON_check_port(n, t)) {
    *number = n;
    *type = t;
    return 1;
  }
  for (int16_t scan_type = 1; scan_type <= 2; ++scan_type) {
    for (int16_t scan_num = 1; scan_num <= 15; ++scan_num) {
      if (IBUTTON_check_port(scan_num, scan_type)) {
        *number = scan_num;
        *type = scan_type;
        return 1;
      }
    }
  }
  return 0;
}

int IBUTTON_port_cache_count() {
  nordaio::ScopedLock lock(LOCK_DEBUG_MALLOC, true);
  return g_cache_count;
}
