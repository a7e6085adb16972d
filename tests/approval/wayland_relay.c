/* wayland-relay LISTEN UPSTREAM READY: serves a Unix socket at LISTEN (open
   to everyone) and carries each connection to the socket at UPSTREAM, bytes
   and passed descriptors both ways, as a Wayland client and compositor need
   them; creates the file READY once it accepts connections. Runs until it is
   killed. A client of LISTEN reads this program's user as its peer. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxPairs = 32, kMaxDescriptors = 28 };

static int unix_address(const char* path, struct sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address->sun_path) return -1;
  strcpy(address->sun_path, path);
  return 0;
}

/* Moves what one read brings from `from` to `to`, descriptors included; 0 at
   the end of the stream or on an error. */
static int carry(int from, int to) {
  char bytes[65536];
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  } control;
  struct iovec io = {bytes, sizeof bytes};
  struct msghdr message = {0};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = sizeof control.space;
  ssize_t got = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  if (got <= 0) return got < 0 && errno == EINTR;
  int descriptors[kMaxDescriptors];
  size_t count = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != NULL; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n && count < kMaxDescriptors; ++i) {
      memcpy(&descriptors[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
  }
  struct msghdr out = {0};
  io.iov_len = (size_t)got;
  out.msg_iov = &io;
  out.msg_iovlen = 1;
  if (count > 0) {
    memset(&control, 0, sizeof control);
    out.msg_control = control.space;
    out.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr* c = CMSG_FIRSTHDR(&out);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(c), descriptors, sizeof(int) * count);
  }
  ssize_t sent = sendmsg(to, &out, MSG_NOSIGNAL);
  for (size_t i = 0; i < count; ++i) close(descriptors[i]);
  if (sent != got) return 0;
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  struct sockaddr_un listen_address, upstream_address;
  if (unix_address(argv[1], &listen_address) != 0 || unix_address(argv[2], &upstream_address) != 0) return 2;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, (struct sockaddr*)&listen_address, sizeof listen_address) != 0 ||
      chmod(argv[1], 0777) != 0 || listen(listener, 8) != 0) {
    return 1;
  }
  int ready = open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready < 0) return 1;
  close(ready);
  int pairs[kMaxPairs][2];
  int used = 0;
  for (;;) {
    struct pollfd watched[1 + 2 * kMaxPairs];
    watched[0].fd = listener;
    watched[0].events = POLLIN;
    for (int i = 0; i < used; ++i) {
      watched[1 + 2 * i].fd = pairs[i][0];
      watched[2 + 2 * i].fd = pairs[i][1];
      watched[1 + 2 * i].events = watched[2 + 2 * i].events = POLLIN;
    }
    if (poll(watched, (nfds_t)(1 + 2 * used), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = used - 1; i >= 0; --i) {
      int open_pair = 1;
      for (int side = 0; side < 2 && open_pair; ++side) {
        if (watched[1 + 2 * i + side].revents != 0) open_pair = carry(pairs[i][side], pairs[i][1 - side]);
      }
      if (!open_pair) {
        close(pairs[i][0]);
        close(pairs[i][1]);
        pairs[i][0] = pairs[used - 1][0];
        pairs[i][1] = pairs[used - 1][1];
        --used;
      }
    }
    if (watched[0].revents != 0) {
      int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      if (client < 0) continue;
      int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (used == kMaxPairs || upstream < 0 ||
          connect(upstream, (struct sockaddr*)&upstream_address, sizeof upstream_address) != 0) {
        close(client);
        if (upstream >= 0) close(upstream);
        continue;
      }
      pairs[used][0] = client;
      pairs[used][1] = upstream;
      ++used;
    }
  }
}
