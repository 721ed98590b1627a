/* A stand-in for ROCm SMI, built as librocm_smi64.so.5.0.50100: scripted AMD
 * GPUs answer at once, so tests and benchmarks can drive the "rocm_smi"
 * collector on a node without AMD hardware.
 *
 * The script: up to three GPUs (two by default).
 *   dev0  00000000:03:00.0, supports PCI id, serial and the metrics table.
 *   dev1  00000001:83:1F.1 (function 1), other values; no serial number.
 *   dev2  00000000:C1:00.0, supports only the PCI id (count 3 only).
 * Every call is logged as "<function> <device index or ->"; fakersmi_*
 * functions let a test change the script, read the log and count the
 * iterators still open.
 *
 * FAKE_RSMI_NOINIT builds a library without rsmi_init; FAKE_RSMI_REV14 one
 * whose metrics tables carry revision 1.4 (another layout). */

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define ST_SUCCESS 0u
#define ST_INVALID_ARGS 1u
#define ST_NOT_SUPPORTED 2u
#define ST_INIT_ERROR 8u
#define ST_NO_DATA 14u

#define MAX_FAILS 16
#define LOG_SIZE 65536

static uint32_t devCount = 2;
static int initialized = 0;
static int openIters = 0;
static char callLog[LOG_SIZE];
static size_t logLen = 0;
/* Scripted failures in the order they were added; dev -1 matches any device. */
static struct {
  char fn[64];
  int dev;
  uint32_t status;
} fails[MAX_FAILS];
static int nFails = 0;

static int logging = 1;
#ifdef FAKE_RSMI_REV14
#define DEFAULT_CONTENT_REV 4
#else
#define DEFAULT_CONTENT_REV 1
#endif
/* Written into the header of every metrics table; fakersmi_set_revision changes them at run time,
   and a reset brings back the built-in pair. */
static uint8_t formatRev = 1, contentRev = DEFAULT_CONTENT_REV;

/* A line that no longer fits is dropped whole, so the log never ends in half an entry. The strict
   comparison leaves room for the terminating zero. */
static void logCall(const char* fn, int dev) {
  if (!logging) return;
  char line[96];
  int n = dev < 0 ? snprintf(line, sizeof(line), "%s -\n", fn) : snprintf(line, sizeof(line), "%s %d\n", fn, dev);
  if (n > 0 && logLen + (size_t)n < LOG_SIZE) {
    memcpy(callLog + logLen, line, (size_t)n);
    logLen += (size_t)n;
    callLog[logLen] = 0;
  }
}

/* Every call but rsmi_status_string starts here. The order matters: the call is logged first, then
   scripted failures win over the initialization check, and the device range is tested last. Calls
   without a device pass -1, which skips the range test. */
static uint32_t enter(const char* fn, int dev) {
  logCall(fn, dev);
  /* The first match wins, so an entry for all devices added earlier hides a later one for a single
     device. */
  for (int k = 0; k < nFails; ++k)
    if (strcmp(fails[k].fn, fn) == 0 && (fails[k].dev < 0 || fails[k].dev == dev)) return fails[k].status;
  if (!initialized && strcmp(fn, "rsmi_init") != 0 && strcmp(fn, "rsmi_status_string") != 0) return ST_INIT_ERROR;
  if (dev >= 0 && (uint32_t)dev >= devCount) return ST_INVALID_ARGS;
  return ST_SUCCESS;
}

/* --- the supported functions and their variants ------------------------- */

#define DEFAULT_VARIANT 0xFFFFFFFFFFFFFFFFull

struct func {
  const char* name;
  int nVariants;
  uint64_t variants[3];
  int nSubs; /* sub-variants of every variant */
};

/* The positions matter: supported refers to these entries by index, and iterators store the index.
   Only the last entry has all three levels, with 3 variants of 2 sub-variants each. */
static const struct func allFuncs[] = {
    {"rsmi_dev_pci_id_get", 0, {0}, 0},
    {"rsmi_dev_serial_number_get", 0, {0}, 0},
    {"rsmi_dev_gpu_metrics_info_get", 1, {DEFAULT_VARIANT}, 0},
    {"rsmi_dev_temp_metric_get", 3, {0, 1, 2}, 2},
};

/* Which of allFuncs each device lists. */
static int supported(int dev, int f) {
  /* Index 1 is the serial number, which dev1 doesn't list; dev2 lists only index 0, the PCI id. */
  if (dev == 1 && f == 1) return 0;
  if (dev == 2 && f != 0) return 0;
  return 1;
}

/* A position in one of three nested lists. kind -1 marks a free slot, pos is the current place and
   count the length of the list. funcs maps a place to an index in allFuncs and is used by kind 0
   only. */
struct iter {
  int kind; /* 0 functions, 1 variants, 2 sub-variants */
  int dev, func, variant, pos, count;
  int funcs[4];
};
static struct iter iters[64];

/* The slot still counts as free when it is returned, so the caller has to set kind before another
   one is requested. openIters goes up here and comes down in the close call. With all 64 slots in
   use the result is NULL. */
static struct iter* newIter(void) {
  for (int k = 0; k < 64; ++k)
    if (iters[k].kind < 0) {
      ++openIters;
      return &iters[k];
    }
  return NULL;
}

/* --- the test's controls ---------------------------------------------------- */

void fakersmi_reset(void) {
  logging = 1;
  devCount = 2;
  initialized = 0;
  openIters = 0;
  logLen = 0;
  callLog[0] = 0;
  nFails = 0;
  formatRev = 1;
  contentRev = DEFAULT_CONTENT_REV;
  /* Zeroed static memory would read as kind 0, an iterator in use, so each slot has to be marked
     free explicitly. Handles from before a reset are void. */
  for (int k = 0; k < 64; ++k) iters[k].kind = -1;
}
/* The revision the metrics tables carry in their header. */
void fakersmi_set_revision(uint8_t format, uint8_t content) {
  formatRev = format;
  contentRev = content;
}
/* Capped at 3, the number of devices with a PCI id in rsmi_dev_pci_id_get. */
void fakersmi_set_count(uint32_t n) { devCount = n > 3 ? 3 : n; }
/* dev -1: every device (and calls without one). */
void fakersmi_fail(const char* fn, int dev, uint32_t status) {
  /* Once all 16 places are taken, further failures are ignored until fakersmi_clear_fails or a
     reset. */
  if (nFails == MAX_FAILS) return;
  snprintf(fails[nFails].fn, sizeof(fails[nFails].fn), "%s", fn);
  fails[nFails].dev = dev;
  fails[nFails++].status = status;
}
void fakersmi_clear_fails(void) { nFails = 0; }
/* Benchmarks switch the log off. */
void fakersmi_log_calls(int on) { logging = on; }
const char* fakersmi_calls(void) { return callLog; }
void fakersmi_clear_calls(void) {
  logLen = 0;
  callLog[0] = 0;
}
int fakersmi_open_iterators(void) { return openIters; }
int fakersmi_initialized(void) { return initialized; }

/* Runs when the library is loaded; without it no iterator slot would be free until a test called
   fakersmi_reset. */
__attribute__((constructor)) static void fakeInit(void) { fakersmi_reset(); }

/* --- ROCm SMI ------------------------------------------------------------------- */

#ifndef FAKE_RSMI_NOINIT
uint32_t rsmi_init(uint64_t flags) {
  uint32_t s = enter("rsmi_init", -1);
  if (s) return s;
  /* Only flags 0 is accepted; any other value leaves the library uninitialized. */
  if (flags != 0) return ST_INVALID_ARGS;
  initialized = 1;
  return ST_SUCCESS;
}
#endif

uint32_t rsmi_shut_down(void) {
  uint32_t s = enter("rsmi_shut_down", -1);
  /* A scripted failure returns before the flag is cleared, so the library then stays initialized. */
  if (s) return s;
  initialized = 0;
  return ST_SUCCESS;
}

uint32_t rsmi_num_monitor_devices(uint32_t* n) {
  uint32_t s = enter("rsmi_num_monitor_devices", -1);
  if (s) return s;
  *n = devCount;
  return ST_SUCCESS;
}

uint32_t rsmi_dev_id_get(uint32_t dv, uint16_t* id) {
  uint32_t s = enter("rsmi_dev_id_get", (int)dv);
  if (s) return s;
  *id = (uint16_t)(0x73A0 + dv);
  return ST_SUCCESS;
}

uint32_t rsmi_dev_pci_id_get(uint32_t dv, uint64_t* bdfid) {
  uint32_t s = enter("rsmi_dev_pci_id_get", (int)dv);
  if (s) return s;
  /* Domain from bit 32, bus from bit 8, device from bit 3, function in the lowest 3 bits. For dev1
     that is 0x1000083F9, and with the filler in the reserved bits the caller gets 0x1ABCD83F9, so
     it has to mask the bits out. */
  static const uint64_t ids[3] = {
      (0x0ull << 32) | (0x03u << 8) | (0x00u << 3) | 0u,
      (0x1ull << 32) | (0x83u << 8) | (0x1Fu << 3) | 1u,
      (0x0ull << 32) | (0xC1u << 8) | (0x00u << 3) | 0u,
  };
  *bdfid = ids[dv] | (0xABCDull << 16); /* bits 16..31 are reserved */
  return ST_SUCCESS;
}

uint32_t rsmi_dev_serial_number_get(uint32_t dv, char* buf, uint32_t len) {
  uint32_t s = enter("rsmi_dev_serial_number_get", (int)dv);
  if (s) return s;
  if (dv == 1) return ST_NOT_SUPPORTED;
  snprintf(buf, len, "%s", dv == 0 ? "69a3c0b1f3d2e001" : "serial-2");
  return ST_SUCCESS;
}

/* The table as ROCm SMI 5.x fills it (rsmi_gpu_metrics_t, 96 bytes), then
 * what newer releases append, to show the caller leaves room for it. */
struct table {
  /* The fields before newer take up exactly 96 bytes, and newer adds 200 more. Order and widths
     have to match what the caller reads. */
  uint16_t structure_size;
  uint8_t format_revision, content_revision;
  uint16_t temperature_edge, temperature_hotspot, temperature_mem, temperature_vrgfx, temperature_vrsoc,
      temperature_vrmem;
  uint16_t average_gfx_activity, average_umc_activity, average_mm_activity;
  uint16_t average_socket_power;
  uint64_t energy_accumulator;
  uint64_t system_clock_counter;
  uint16_t average_gfxclk_frequency, average_socclk_frequency, average_uclk_frequency, average_vclk0_frequency,
      average_dclk0_frequency, average_vclk1_frequency, average_dclk1_frequency;
  uint16_t current_gfxclk, current_socclk, current_uclk, current_vclk0, current_dclk0, current_vclk1,
      current_dclk1;
  uint32_t throttle_status;
  uint16_t current_fan_speed;
  uint16_t pcie_link_width, pcie_link_speed;
  uint16_t padding;
  uint32_t gfx_activity_acc, mem_actvity_acc;
  uint16_t temperature_hbm[4];
  uint8_t newer[200];
};

uint32_t rsmi_dev_gpu_metrics_info_get(uint32_t dv, struct table* t) {
  uint32_t s = enter("rsmi_dev_gpu_metrics_info_get", (int)dv);
  if (s) return s;
  if (!t) return ST_INVALID_ARGS;
  /* Clears all 296 bytes, so the caller's buffer must be that large, not just the 96 announced in
     structure_size. Fields not set below stay 0. */
  memset(t, 0, sizeof(*t));
  /* Offset that tells the devices apart: temperature_edge reads 40 on dev0 and 1040 on dev1. */
  uint16_t b = (uint16_t)(dv * 1000);
  t->structure_size = 96;
  t->format_revision = formatRev;
  t->content_revision = contentRev;
  t->temperature_edge = (uint16_t)(b + 40);
  t->temperature_hotspot = (uint16_t)(b + 41);
  t->temperature_mem = (uint16_t)(b + 42);
  t->temperature_vrgfx = (uint16_t)(b + 43);
  t->temperature_vrsoc = (uint16_t)(b + 44);
  t->temperature_vrmem = (uint16_t)(b + 45);
  t->average_gfx_activity = (uint16_t)(b + 1);
  t->average_umc_activity = (uint16_t)(b + 2);
  t->average_mm_activity = (uint16_t)(b + 3);
  t->average_socket_power = (uint16_t)(b + 250);
  t->energy_accumulator = 0x1111111111111111ull;
  t->system_clock_counter = 0x2222222222222222ull;
  t->average_gfxclk_frequency = (uint16_t)(b + 1700);
  t->average_socclk_frequency = (uint16_t)(b + 1000);
  t->average_uclk_frequency = (uint16_t)(b + 1200);
  t->average_vclk0_frequency = (uint16_t)(b + 500);
  t->average_dclk0_frequency = (uint16_t)(b + 600);
  t->average_vclk1_frequency = (uint16_t)(b + 510);
  t->average_dclk1_frequency = (uint16_t)(b + 610);
  /* This field, throttle_status and current_fan_speed get the same fixed value on every device,
     without the offset b. */
  t->current_gfxclk = 0xEEEE;
  t->throttle_status = 0xDEADBEEF;
  t->current_fan_speed = 0xEEEE;
  for (int h = 0; h < 4; ++h) t->temperature_hbm[h] = (uint16_t)(b + 60 + h);
  /* dev0 reports the largest 16-bit value here, while dev1 keeps 1000 + 60 + 3 = 1063. */
  t->temperature_hbm[3] = dv == 0 ? 65535 : t->temperature_hbm[3]; /* raw, no plausibility check */
  memset(t->newer, 0x5A, sizeof(t->newer));
  return ST_SUCCESS;
}

uint32_t rsmi_status_string(uint32_t status, const char** text) {
  /* Only logs and skips enter, so texts are available before rsmi_init, which the caller needs to
     report a failed start. The strings are constants and must not be freed. */
  logCall("rsmi_status_string", -1);
  switch (status) {
    case ST_SUCCESS: *text = "RSMI_STATUS_SUCCESS: The function has been executed successfully."; break;
    case ST_NOT_SUPPORTED: *text = "RSMI_STATUS_NOT_SUPPORTED: fake: not supported"; break;
    case ST_INIT_ERROR: *text = "RSMI_STATUS_INIT_ERROR: fake: initialization failed"; break;
    case 3u: *text = "RSMI_STATUS_FILE_ERROR: fake: file error"; break;
    default: *text = "RSMI_STATUS_UNKNOWN_ERROR: fake: unknown"; break;
  }
  return ST_SUCCESS;
}

uint32_t rsmi_dev_supported_func_iterator_open(uint32_t dv, struct iter** h) {
  uint32_t s = enter("rsmi_dev_supported_func_iterator_open", (int)dv);
  if (s) return s;
  struct iter* it = newIter();
  if (!it) return ST_INVALID_ARGS;
  memset(it, 0, sizeof(*it));
  it->kind = 0;
  it->dev = (int)dv;
  /* Packs the supported indexes together: dev1 gets 0, 2 and 3 with count 3. */
  for (int f = 0; f < 4; ++f)
    if (supported((int)dv, f)) it->funcs[it->count++] = f;
  *h = it;
  return ST_SUCCESS;
}

uint32_t rsmi_dev_supported_variant_iterator_open(struct iter* parent, struct iter** h) {
  uint32_t s = enter("rsmi_dev_supported_variant_iterator_open", parent ? parent->dev : -1);
  if (s) return s;
  /* Sub-variants, kind 2, are the lowest level and can't be opened further. */
  if (!parent || parent->kind > 1) return ST_INVALID_ARGS;
  /* From a function iterator the function is the one it currently stands on; a variant iterator
     already carries it in func. The list length then comes from the matching level of allFuncs. */
  int f = parent->kind == 0 ? parent->funcs[parent->pos] : parent->func;
  int n = parent->kind == 0 ? allFuncs[f].nVariants : allFuncs[f].nSubs;
  /* Returned before a slot is taken, so a function without variants leaves nothing to close. */
  if (n == 0) return ST_NO_DATA;
  struct iter* it = newIter();
  if (!it) return ST_INVALID_ARGS;
  memset(it, 0, sizeof(*it));
  it->kind = parent->kind + 1;
  it->dev = parent->dev;
  it->func = f;
  /* Remembers which variant the sub-variants belong to, taken from the parent's place at the time
     of opening. */
  it->variant = parent->kind == 1 ? parent->pos : 0;
  it->count = n;
  *h = it;
  return ST_SUCCESS;
}

uint32_t rsmi_func_iter_next(struct iter* it) {
  uint32_t s = enter("rsmi_func_iter_next", it ? it->dev : -1);
  if (s) return s;
  if (!it) return ST_INVALID_ARGS;
  /* On the last entry the position stays put, so its value can still be read. With count 3 two
     steps succeed and the third gives ST_NO_DATA. */
  if (it->pos + 1 >= it->count) return ST_NO_DATA;
  ++it->pos;
  return ST_SUCCESS;
}

/* Frees the slot and sets the caller's handle to NULL, so closing through the same variable twice
   gives ST_INVALID_ARGS. A scripted failure returns earlier, and the iterator then remains counted
   as open. */
uint32_t rsmi_dev_supported_func_iterator_close(struct iter** h) {
  uint32_t s = enter("rsmi_dev_supported_func_iterator_close", (h && *h) ? (*h)->dev : -1);
  if (s) return s;
  if (!h || !*h) return ST_INVALID_ARGS;
  (*h)->kind = -1;
  *h = NULL;
  --openIters;
  return ST_SUCCESS;
}

uint32_t rsmi_func_iter_value_get(struct iter* it, uint64_t* value) {
  uint32_t s = enter("rsmi_func_iter_value_get", it ? it->dev : -1);
  if (s) return s;
  if (!it) return ST_INVALID_ARGS;
  if (it->kind == 0) {
    const char* name = allFuncs[it->funcs[it->pos]].name;
    /* Copies the pointer itself, not the text, into the caller's 64-bit value, which has to be
       read back as a const char*. Variants give their number from allFuncs instead, and
       sub-variants simply their position. */
    memcpy(value, &name, sizeof(name));
  } else if (it->kind == 1) {
    *value = allFuncs[it->func].variants[it->pos];
  } else {
    *value = (uint64_t)it->pos;
  }
  return ST_SUCCESS;
}
