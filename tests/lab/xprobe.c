/* An application on one X display, as the lab's flows see it: a full-screen window that takes
 * the focus and prints every key, button and motion event it receives, one line each, with
 * the CLOCK_MONOTONIC time of its arrival (microseconds) so the flows can time input across
 * displays. XInput2 events on the window, so each line also names the slave device the event
 * came from (the server's own devices, or the XTEST slaves that injected input uses).
 *
 *   xprobe                  (DISPLAY names the server)
 *
 * Output lines:
 *   ready <width> <height>
 *   key <press|release> <keycode> <device name> <time us>
 *   button <press|release> <button> <device name> <time us>
 *   motion <root x> <root y> <device name> <time us>
 * It ends when its standard input closes or the server goes away. */
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_DEVICES 64

static char device_names[MAX_DEVICES][64];

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void load_device_names(Display *display) {
  int count = 0;
  XIDeviceInfo *devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    int id = devices[i].deviceid;
    if (id < 0 || id >= MAX_DEVICES) continue;
    snprintf(device_names[id], sizeof device_names[id], "%s", devices[i].name);
    /* One word per field: the flows split lines on blanks. */
    for (char *c = device_names[id]; *c; ++c)
      if (*c == ' ') *c = '_';
  }
  XIFreeDeviceInfo(devices);
}

static const char *device_name(int id) {
  if (id < 0 || id >= MAX_DEVICES || !device_names[id][0]) return "unknown";
  return device_names[id];
}

int main(void) {
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "xprobe: cannot open the display\n");
    return 1;
  }
  int opcode, event, error, major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    fprintf(stderr, "xprobe: the server lacks XInput 2.2\n");
    return 1;
  }
  load_device_names(display);

  int screen = DefaultScreen(display);
  int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.event_mask = StructureNotifyMask;
  Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWEventMask, &attributes);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)];
  memset(bits, 0, sizeof bits);
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XISetMask(bits, XI_ButtonPress);
  XISetMask(bits, XI_ButtonRelease);
  XISetMask(bits, XI_Motion);
  XIEventMask mask = {XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(display, window, &mask, 1);
  /* Hierarchy changes on the root, so that names of devices added later are known. */
  unsigned char root_bits[XIMaskLen(XI_LASTEVENT)];
  memset(root_bits, 0, sizeof root_bits);
  XISetMask(root_bits, XI_HierarchyChanged);
  XIEventMask root_mask = {XIAllDevices, sizeof root_bits, root_bits};
  XISelectEvents(display, RootWindow(display, screen), &root_mask, 1);

  XMapWindow(display, window);
  for (;;) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.type == MapNotify && e.xmap.window == window) break;
  }
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  printf("ready %d %d\n", width, height);
  fflush(stdout);

  struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      XGenericEventCookie *cookie = &e.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
      if (!XGetEventData(display, cookie)) continue;
      long long t = now_us();
      if (cookie->evtype == XI_HierarchyChanged) {
        load_device_names(display);
      } else {
        XIDeviceEvent *d = cookie->data;
        const char *source = device_name(d->sourceid);
        switch (cookie->evtype) {
          case XI_KeyPress:
          case XI_KeyRelease:
            printf("key %s %d %s %lld\n", cookie->evtype == XI_KeyPress ? "press" : "release",
                   d->detail, source, t);
            break;
          case XI_ButtonPress:
          case XI_ButtonRelease:
            printf("button %s %d %s %lld\n",
                   cookie->evtype == XI_ButtonPress ? "press" : "release", d->detail, source, t);
            break;
          case XI_Motion:
            printf("motion %.0f %.0f %s %lld\n", d->root_x, d->root_y, source, t);
            break;
        }
      }
      XFreeEventData(display, cookie);
    }
    fflush(stdout);
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XCloseDisplay(display);
  return 0;
}
