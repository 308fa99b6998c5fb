/* A stand-in for libpulse.so.0: only the error texts. */
#include <stdio.h>

const char* pa_strerror(int error) {
  static __thread char text[64];
  snprintf(text, sizeof text, "stand-in failure %d", error);
  return text;
}
