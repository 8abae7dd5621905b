/* A process that only waits to be killed, whatever its name and arguments:
   copies of it under the names of the core, the client and other programs
   stand for them in the ownership tests. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
