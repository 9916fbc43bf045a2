/* "Physical" input for the lab's flows: device-level XTest requests on the X server's own
 * "Xvfb mouse" and "Xvfb keyboard", so the input reaches the server as if from the hardware
 * (the XTEST slaves, which injected input goes through, stay out of it). Also reports what the
 * server holds down. Reads one command a line from standard input, answers one line each:
 *
 *   move <dx> <dy>              relative motion            -> ok <time us before the request>
 *   key <keycode> <1|0>         press or release           -> ok <time us>
 *   button <n> <1|0>            press or release           -> ok <time us>
 *   pace <count> <dx> <dy> <hz> count moves at hz a second, alternately (dx, dy) and back
 *                               -> ok <time us of the last one>
 *   state                       -> state <x> <y> <mask> <keycodes held, comma-separated, or ->
 *   flat                        pointer acceleration off (1/1), so moves land exactly -> ok
 *
 * A command that fails answers "error <why>". Times are CLOCK_MONOTONIC. DISPLAY names the
 * server. */
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void sleep_until_us(long long t) {
  struct timespec ts = {(time_t)(t / 1000000LL), (long)(t % 1000000LL) * 1000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

static Display *display;
static XDevice *mouse, *keyboard;

static void move(int dx, int dy) {
  int axes[2] = {dx, dy};
  XTestFakeDeviceMotionEvent(display, mouse, True, 0, axes, 2, CurrentTime);
}

static void state(void) {
  Window root, child;
  int x, y, wx, wy;
  unsigned int mask;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  char keymap[32];
  XQueryKeymap(display, keymap);
  printf("state %d %d %u ", x, y, mask);
  int any = 0;
  for (int code = 0; code < 256; ++code) {
    if (keymap[code / 8] & (1 << (code % 8))) {
      printf(any ? ",%d" : "%d", code);
      any = 1;
    }
  }
  printf(any ? "\n" : "-\n");
}

int main(void) {
  display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "xdrive: cannot open the display\n");
    return 1;
  }
  int count = 0;
  XDeviceInfo *devices = XListInputDevices(display, &count);
  for (int i = 0; i < count; ++i) {
    const char *name = devices[i].name ? devices[i].name : "";
    if (strcmp(name, "Xvfb mouse") == 0) mouse = XOpenDevice(display, devices[i].id);
    if (strcmp(name, "Xvfb keyboard") == 0) keyboard = XOpenDevice(display, devices[i].id);
  }
  if (devices) XFreeDeviceList(devices);
  if (!mouse || !keyboard) {
    fprintf(stderr, "xdrive: the server has no \"Xvfb mouse\" and \"Xvfb keyboard\"\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    int a = 0, b = 0, c = 0, d = 0;
    long long t = now_us();
    if (sscanf(line, "move %d %d", &a, &b) == 2) {
      move(a, b);
      XSync(display, False);
      printf("ok %lld\n", t);
    } else if (sscanf(line, "key %d %d", &a, &b) == 2) {
      XTestFakeDeviceKeyEvent(display, keyboard, (unsigned)a, b != 0, NULL, 0, CurrentTime);
      XSync(display, False);
      printf("ok %lld\n", t);
    } else if (sscanf(line, "button %d %d", &a, &b) == 2) {
      XTestFakeDeviceButtonEvent(display, mouse, (unsigned)a, b != 0, NULL, 0, CurrentTime);
      XSync(display, False);
      printf("ok %lld\n", t);
    } else if (sscanf(line, "pace %d %d %d %d", &a, &b, &c, &d) == 4 && a > 0 && d > 0) {
      const long long period = 1000000LL / d;
      long long next = now_us();
      for (int i = 0; i < a; ++i) {
        sleep_until_us(next);
        t = now_us();
        if (i % 2 == 0)
          move(b, c);
        else
          move(-b, -c);
        XFlush(display);
        next += period;
      }
      XSync(display, False);
      printf("ok %lld\n", t);
    } else if (strncmp(line, "flat", 4) == 0) {
      XChangePointerControl(display, True, True, 1, 1, 1);
      XSync(display, False);
      printf("ok %lld\n", t);
    } else if (strncmp(line, "state", 5) == 0) {
      state();
    } else {
      printf("error unknown command\n");
    }
    fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
