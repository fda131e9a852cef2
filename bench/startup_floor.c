#define _GNU_SOURCE
/* The least a plugin process can do to register, as a yardstick for the
 * plugin's start-up: a static C program that connects to 127.0.0.1 at the
 * port its command line gives, sends a fixed opening handshake, reads the
 * answer up to its blank line and sends the registration as one masked
 * binary frame, then waits for the host to close the connection.
 *
 *   startup_floor -port PORT -pluginUUID UUID -registerEvent EVENT -info JSON
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* argument(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (strcmp(argv[i], flag) == 0) return argv[i + 1];
  return "";
}

int main(int argc, char** argv) {
  const int port = atoi(argument(argc, argv, "-port"));
  const char* uuid = argument(argc, argv, "-pluginUUID");
  const char* event = argument(argc, argv, "-registerEvent");

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char request[256];
  int length = 0;
  length += (int)strlen(strcpy(request, "GET / HTTP/1.1\r\nHost: 127.0.0.1:"));
  char digits[8];
  int n = 0;
  for (int p = port; p > 0 || n == 0; p /= 10) digits[n++] = (char)('0' + p % 10);
  while (n > 0) request[length++] = digits[--n];
  const char* rest =
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  memcpy(request + length, rest, strlen(rest));
  length += (int)strlen(rest);
  if (write(fd, request, (size_t)length) != length) return 1;

  /* The answer's header ends at the first blank line. */
  char answer[1024];
  size_t got = 0;
  for (;;) {
    ssize_t r = read(fd, answer + got, sizeof answer - got);
    if (r <= 0) return 1;
    got += (size_t)r;
    if (got >= 4 && memmem(answer, got, "\r\n\r\n", 4)) break;
    if (got == sizeof answer) return 1;
  }

  /* The registration, written as the plugin writes it. */
  char text[512];
  size_t textLength = 0;
  const char* parts[] = {"{\n  \"event\": \"", event, "\",\n  \"uuid\": \"", uuid, "\"\n}"};
  for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
    size_t l = strlen(parts[i]);
    if (textLength + l > sizeof text) return 1;
    memcpy(text + textLength, parts[i], l);
    textLength += l;
  }
  unsigned char frame[8 + sizeof text];
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  size_t at = 0;
  frame[at++] = 0x82; /* final, binary */
  if (textLength < 126) {
    frame[at++] = (unsigned char)(0x80 | textLength);
  } else {
    frame[at++] = 0x80 | 126;
    frame[at++] = (unsigned char)(textLength >> 8);
    frame[at++] = (unsigned char)textLength;
  }
  memcpy(frame + at, mask, 4);
  at += 4;
  for (size_t i = 0; i < textLength; ++i) frame[at++] = (unsigned char)text[i] ^ mask[i % 4];
  if (write(fd, frame, at) != (ssize_t)at) return 1;

  /* Stay until the host ends the connection, as the plugin does. */
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  return 0;
}
