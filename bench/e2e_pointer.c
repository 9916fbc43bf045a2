/* Pointer latency across displays: relative moves of 1 px pushed into one server's own
 * "Xvfb mouse" (device-level XTest, as from the hardware) at a fixed rate, each timed from the
 * request until another server's pointer, polled with XQueryPointer in a tight loop on a
 * connection of its own, shows it. Driving and watching the same server measures the rig alone.
 *
 *   e2e_pointer DRIVE_DISPLAY WATCH_DISPLAY LABEL [MOVES [RATE [TIMES]]]
 *
 * RATE is a number of moves per second (500 by default), or MIN-MAX: each move a random
 * number of microseconds from MIN to MAX after the one before (a mouse whose reports fall at
 * random phase to the receiver's clock).
 *
 * With TIMES, a file of that name gets one line per move shown, "<request> <seen>", both
 * CLOCK_MONOTONIC nanoseconds (bench/e2e_trace.sh matches them with traces of the programs).
 *
 * A display written NAMESPACE/DISPLAY is opened from inside that network namespace (one of
 * `ip netns`): servers in namespaces of their own all call themselves :0.
 *
 * Prints one line: "<label>: <n> moves, p50 <us> us, p99 <us> us, max <us> us, lost <n>".
 * A move that does not show within 1 s counts as lost. The moves alternate right and left,
 * so the watched pointer stays where it was. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_until_ns(long long t) {
  struct timespec ts = {(time_t)(t / 1000000000LL), (long)(t % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

static int pointer_x(Display *display) {
  Window root, child;
  int x, y, wx, wy;
  unsigned int mask;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return x;
}

/* Opens "NAMESPACE/DISPLAY" from inside the namespace, or a plain display name as it is. */
static Display *open_display(const char *spec) {
  const char *slash = strchr(spec, '/');
  if (!slash) return XOpenDisplay(spec);
  char path[512];
  snprintf(path, sizeof path, "/run/netns/%.*s", (int)(slash - spec), spec);
  int fd = open(path, O_RDONLY);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    perror(path);
    return NULL;
  }
  close(fd);
  return XOpenDisplay(slash + 1);
}

static int by_value(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: e2e_pointer DRIVE_DISPLAY WATCH_DISPLAY LABEL [MOVES [RATE [TIMES]]]\n");
    return 2;
  }
  const int moves = argc > 4 ? atoi(argv[4]) : 5000;
  long long min_gap = 2000000, max_gap = 2000000; /* ns */
  if (argc > 5) {
    long long lo = 0, hi = 0;
    if (sscanf(argv[5], "%lld-%lld", &lo, &hi) == 2 && lo > 0 && hi >= lo) {
      min_gap = lo * 1000;
      max_gap = hi * 1000;
    } else if (atoi(argv[5]) > 0) {
      min_gap = max_gap = 1000000000LL / atoi(argv[5]);
    } else {
      min_gap = 0;
    }
  }
  Display *drive = open_display(argv[1]);
  Display *watch = open_display(argv[2]);
  if (!drive || !watch || moves <= 0 || min_gap <= 0) {
    fprintf(stderr, "e2e_pointer: cannot open %s and %s\n", argv[1], argv[2]);
    return 1;
  }
  XDevice *mouse = NULL;
  int count = 0;
  XDeviceInfo *devices = XListInputDevices(drive, &count);
  for (int i = 0; i < count; ++i)
    if (devices[i].name && strcmp(devices[i].name, "Xvfb mouse") == 0)
      mouse = XOpenDevice(drive, devices[i].id);
  if (devices) XFreeDeviceList(devices);
  if (!mouse) {
    fprintf(stderr, "e2e_pointer: %s has no \"Xvfb mouse\"\n", argv[1]);
    return 1;
  }

  FILE *times = NULL;
  if (argc > 6 && !(times = fopen(argv[6], "w"))) {
    perror(argv[6]);
    return 1;
  }
  long long *took = calloc((size_t)moves, sizeof *took);
  int measured = 0, lost = 0;
  unsigned int seed = (unsigned int)now_ns();
  long long next = now_ns();
  int x = pointer_x(watch);
  for (int i = 0; i < moves; ++i) {
    sleep_until_ns(next);
    next += min_gap;
    if (max_gap > min_gap) next += (long long)(rand_r(&seed) % (max_gap - min_gap + 1));
    const int dx = (i % 2 == 0) ? 1 : -1;
    int axes[2] = {dx, 0};
    const long long start = now_ns();
    XTestFakeDeviceMotionEvent(drive, mouse, True, 0, axes, 2, CurrentTime);
    XFlush(drive);
    int seen = x;
    while (seen == x && now_ns() - start < 1000000000LL) seen = pointer_x(watch);
    const long long end = now_ns();
    if (seen == x) {
      ++lost;
      x = pointer_x(watch);
      continue;
    }
    x = seen;
    took[measured++] = end - start;
    if (times) fprintf(times, "%lld %lld\n", start, end);
    /* A late move must not make the next ones burst to catch up. */
    if (next < end) next = end;
  }
  XSync(drive, False);
  if (times) fclose(times);
  if (measured == 0) {
    printf("%s: %d moves, none arrived\n", argv[3], moves);
    return 1;
  }
  qsort(took, (size_t)measured, sizeof *took, by_value);
  printf("%s: %d moves, p50 %.0f us, p99 %.0f us, max %.0f us, lost %d\n", argv[3], measured,
         took[measured / 2] / 1000.0, took[(measured * 99) / 100] / 1000.0,
         took[measured - 1] / 1000.0, lost);
  free(took);
  return lost > moves / 100 ? 1 : 0;
}
