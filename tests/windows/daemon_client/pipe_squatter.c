/* A program that takes a pipe's name before the daemon does: it creates the
 * byte-mode pipe named on its command line (or \\.\pipe\tallidord), accepts
 * every client and never answers. It prints "ready" once the pipe exists and
 * ends when its standard input closes. */
#include <stdio.h>
#include <windows.h>

static DWORD WINAPI Serve(LPVOID name) {
    for (;;) {
        HANDLE pipe =
            CreateNamedPipeA((LPCSTR)name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, NULL);
        if (pipe == INVALID_HANDLE_VALUE) return 1;
        if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) CloseHandle(pipe);
        /* The client's pipe is kept open, unread: it waits for a Welcome that never comes. */
    }
}

int main(int argc, char** argv) {
    static char name[256] = "\\\\.\\pipe\\tallidord";
    char line[16];
    HANDLE first;
    if (argc > 1) lstrcpynA(name, argv[1], 256);
    /* The first instance exists before "ready"; the thread makes the next ones. */
    first = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, NULL);
    if (first == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "pipe_squatter: the pipe cannot be created (Windows error %lu)\n", GetLastError());
        return 1;
    }
    if (CreateThread(NULL, 0, Serve, name, 0, NULL) == NULL) return 1;
    printf("ready\n");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) != NULL) {}
    CloseHandle(first);
    return 0;
}
