// SPDX-License-Identifier: MIT
// Globals of the consumer's own whose names the library also uses inside, or
// has as short names of its interface (`timeout`, which the program's other
// file, including the header, sets as the library's). Each must link, and
// stay the consumer's: the library never writes them.
#include <stdio.h>

int initialized = 12345;
int mutex = 12345;
int sys_socket = 12345;
int socket_desc = 12345;
int tab_sockets = 12345;
int remote_addr = 12345;
int timeout = 12345;

__attribute__((destructor)) static void check_own_globals(void) {
    if (initialized != 12345 || mutex != 12345 || sys_socket != 12345 || socket_desc != 12345 ||
        tab_sockets != 12345 || remote_addr != 12345 || timeout != 12345)
        fputs("consumer: the library wrote one of the consumer's globals\n", stderr);
}
