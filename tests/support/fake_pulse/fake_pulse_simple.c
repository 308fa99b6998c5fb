/* A recording stand-in for libpulse-simple.so.0. Every call is logged as one line to
 * $FAKE_PULSE_LOG ("new ...", "write <bytes>", "drain", "free"); written PCM is appended
 * to $FAKE_PULSE_PCM. Switches:
 *   FAKE_PULSE_FAIL_NEW=<code>          pa_simple_new fails with that code
 *   FAKE_PULSE_FAIL_WRITE_AFTER=<bytes> a write that would pass that many bytes fails (code 7)
 *   FAKE_PULSE_FAIL_DRAIN=<code>        pa_simple_drain fails with that code
 *   FAKE_PULSE_DRAIN_SLEEP_MS=<ms>      pa_simple_drain takes that long (logs "drain done" after)
 *   FAKE_PULSE_WRITE_SLEEP_MS=<ms>      each write sleeps that long
 *   FAKE_PULSE_REALTIME=1               each write sleeps as long as its audio plays
 *   FAKE_PULSE_LATENCY_US=<us>          pa_simple_get_latency reports that (else it fails)
 *   FAKE_PULSE_HOLD_AT_BYTES=<bytes>    the first write that passes that many bytes takes
 *   FAKE_PULSE_HOLD_MS=<ms>             that much longer, once (a server holding the stream)
 * pa_simple_flush logs "flush". Built without pa_simple_drain when FAKE_PULSE_NO_DRAIN
 * is defined, without pa_simple_flush when FAKE_PULSE_NO_FLUSH is. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  int32_t format;
  uint32_t rate;
  uint8_t channels;
} fake_sample_spec;

typedef struct {
  long long written;
} fake_stream;

static long env_number(const char* name, long fallback) {
  const char* value = getenv(name);
  return value && *value ? strtol(value, NULL, 10) : fallback;
}

static void append(const char* env_name, const void* data, size_t size) {
  const char* path = getenv(env_name);
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* one write per call keeps lines from concurrent streams whole */
  if (write(fd, data, size) < 0) size = 0;
  close(fd);
}

static void log_line(const char* line) { append("FAKE_PULSE_LOG", line, strlen(line)); }

static void sleep_ms(double ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)((ms - (double)(time_t)(ms / 1000) * 1000) * 1e6)};
  nanosleep(&ts, NULL);
}

void* pa_simple_new(const char* server, const char* name, int dir, const char* dev, const char* stream_name,
                    const fake_sample_spec* ss, const void* map, const void* attr, int* error) {
  char line[512];
  snprintf(line, sizeof line, "new server=%s app=%s dir=%d dev=%s stream=%s format=%d rate=%u channels=%u map=%s attr=%s\n",
           server ? server : "default", name ? name : "", dir, dev ? dev : "default", stream_name ? stream_name : "",
           (int)ss->format, (unsigned)ss->rate, (unsigned)ss->channels, map ? "set" : "default",
           attr ? "set" : "default");
  log_line(line);
  long fail = env_number("FAKE_PULSE_FAIL_NEW", 0);
  if (fail) {
    if (error) *error = (int)fail;
    return NULL;
  }
  return calloc(1, sizeof(fake_stream));
}

int pa_simple_write(void* s, const void* data, size_t bytes, int* error) {
  fake_stream* stream = s;
  char line[64];
  snprintf(line, sizeof line, "write %zu\n", bytes);
  long limit = env_number("FAKE_PULSE_FAIL_WRITE_AFTER", -1);
  if (limit >= 0 && stream->written + (long long)bytes > limit) {
    log_line("write failed\n");
    if (error) *error = 7;
    return -1;
  }
  log_line(line);
  append("FAKE_PULSE_PCM", data, bytes);
  stream->written += (long long)bytes;
  long sleep = env_number("FAKE_PULSE_WRITE_SLEEP_MS", 0);
  if (sleep > 0) sleep_ms((double)sleep);
  static int held = 0;
  long holdAt = env_number("FAKE_PULSE_HOLD_AT_BYTES", 0);
  if (!held && holdAt > 0 && stream->written > holdAt) {
    held = 1;
    sleep_ms((double)env_number("FAKE_PULSE_HOLD_MS", 0));
  }
  if (env_number("FAKE_PULSE_REALTIME", 0)) sleep_ms((double)bytes * 1000.0 / (44100.0 * 4));
  return 0;
}

#ifndef FAKE_PULSE_NO_DRAIN
int pa_simple_drain(void* s, int* error) {
  (void)s;
  log_line("drain\n");
  long sleep = env_number("FAKE_PULSE_DRAIN_SLEEP_MS", 0);
  if (sleep > 0) {
    sleep_ms((double)sleep);
    log_line("drain done\n");
  }
  long fail = env_number("FAKE_PULSE_FAIL_DRAIN", 0);
  if (fail) {
    if (error) *error = (int)fail;
    return -1;
  }
  return 0;
}
#endif

#ifndef FAKE_PULSE_NO_FLUSH
int pa_simple_flush(void* s, int* error) {
  (void)s;
  (void)error;
  log_line("flush\n");
  return 0;
}
#endif

uint64_t pa_simple_get_latency(void* s, int* error) {
  (void)s;
  long latency = env_number("FAKE_PULSE_LATENCY_US", -1);
  if (latency < 0) {
    if (error) *error = 3;
    return (uint64_t)-1;
  }
  return (uint64_t)latency;
}

void pa_simple_free(void* s) {
  log_line("free\n");
  free(s);
}
