/* How soon an application's main loop answers: the window manager's ping (_NET_WM_PING), sent
 * to the top-level window of one process, is answered by the toolkit from its main loop, so the
 * time to the answer is how long that loop was held. Takes the process id (_NET_WM_PID) and
 * prints "ready <window>" once a window of that process that takes pings is mapped (within
 * 30 s, else "error <why>"); then reads one command a line from standard input:
 *
 *   ping <timeout ms>   -> pong <us from the send to the answer>, or late (none in time)
 *
 * An answer that comes after its ping was given up on is dropped. DISPLAY names the server. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static Display *display;
static Atom wm_protocols, net_wm_ping, net_wm_pid;

static int takes_pings(Window w) {
  Atom *protocols = NULL;
  int count = 0, found = 0;
  if (XGetWMProtocols(display, w, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found |= protocols[i] == net_wm_ping;
    XFree(protocols);
  }
  return found;
}

static long pid_of(Window w) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char *data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data) {
    if (type == XA_CARDINAL && format == 32 && items == 1) pid = (long)*(unsigned long *)data;
    XFree(data);
  }
  return pid;
}

/* A mapped child of the root (no window manager reparents it here) of the process. */
static Window find_window(long pid) {
  Window root, parent, *children = NULL, found = None;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.map_state == IsViewable && pid_of(children[i]) == pid &&
        takes_pings(children[i]))
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

/* Waits for the answer to ping `serial` until `deadline` (us); its arrival time, or -1. */
static long long wait_answer(Window window, long serial, long long deadline) {
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == wm_protocols &&
          (Atom)event.xclient.data.l[0] == net_wm_ping && event.xclient.data.l[1] == serial &&
          (Window)event.xclient.data.l[2] == window)
        return now_us();
    }
    long long left = deadline - now_us();
    if (left <= 0) return -1;
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, (int)((left + 999) / 1000));
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <pid>\n", argv[0]);
    return 2;
  }
  long pid = strtol(argv[1], NULL, 10);
  display = XOpenDisplay(NULL);
  if (!display) {
    printf("error cannot open the display\n");
    return 1;
  }
  wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
  net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window window = None;
  for (long long until = now_us() + 30000000LL; window == None && now_us() < until;) {
    window = find_window(pid);
    if (window == None) {
      struct timespec pause = {0, 100000000L};
      nanosleep(&pause, NULL);
    }
  }
  if (window == None) {
    printf("error no window of process %ld takes pings\n", pid);
    return 1;
  }
  /* The toolkit answers on the root window, to whoever watches its children. */
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  printf("ready 0x%lx\n", window);
  fflush(stdout);

  char line[128];
  long serial = 0;
  while (fgets(line, sizeof line, stdin)) {
    int timeout_ms;
    if (sscanf(line, "ping %d", &timeout_ms) != 1) {
      printf("error unknown command\n");
      fflush(stdout);
      continue;
    }
    XEvent ping;
    memset(&ping, 0, sizeof ping);
    ping.xclient.type = ClientMessage;
    ping.xclient.window = window;
    ping.xclient.message_type = wm_protocols;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = (long)net_wm_ping;
    ping.xclient.data.l[1] = ++serial;
    ping.xclient.data.l[2] = (long)window;
    long long sent = now_us();
    XSendEvent(display, window, False, NoEventMask, &ping);
    XFlush(display);
    long long answered = wait_answer(window, serial, sent + 1000LL * timeout_ms);
    if (answered < 0)
      printf("late\n");
    else
      printf("pong %lld\n", answered - sent);
    fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
