// Child processes for the tests: started beside this program, killed from
// outside as a crash or the task manager would end them, waited for.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fcntl.h>
#endif

namespace support {

// The folder of this test program, with a trailing separator: the other
// programs of the build stand beside it.
inline std::string programFolder() {
#if defined(_WIN32)
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
#else
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::string folder(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    return folder.substr(0, folder.rfind('/') + 1);
#endif
}

#if defined(_WIN32)
// An argument as the C runtime splits a command line: in quotes, with the
// backslashes before a quote or the closing one doubled.
inline std::string quoted(const std::string& arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}
#endif

struct Child {
#if defined(_WIN32)
    HANDLE process = nullptr;
#else
    pid_t pid = -1;
#endif
};

// Starts program with args, its standard output and error discarded.
inline Child startChild(const std::string& program, const std::vector<std::string>& args) {
    Child child;
#if defined(_WIN32)
    std::string line = quoted(program);
    for (const std::string& arg : args) line += " " + quoted(arg);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = startup.hStdError = nul;
    // Wine, with many programs starting side by side, now and then fails a
    // start that succeeds a moment later: a few tries, and the last error said
    for (int attempt = 0; attempt < 5 && child.process == nullptr; ++attempt) {
        if (attempt != 0) Sleep(200);
        PROCESS_INFORMATION info{};
        if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            child.process = info.hProcess;
        } else {
            std::fprintf(stderr, "starting %s failed (error %lu)\n", program.c_str(),
                         static_cast<unsigned long>(GetLastError()));
        }
    }
    CloseHandle(nul);
#else
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
#endif
    return child;
}

inline bool started(const Child& child) {
#if defined(_WIN32)
    return child.process != nullptr;
#else
    return child.pid > 0;
#endif
}

// Ends the child at once, with no chance to clean up (SIGKILL, TerminateProcess).
inline void killChild(const Child& child) {
#if defined(_WIN32)
    TerminateProcess(child.process, 9);
#else
    kill(child.pid, SIGKILL);
#endif
}

// Waits for the child's end; its exit status, or -1 when it was killed.
inline int waitChild(Child* child) {
#if defined(_WIN32)
    WaitForSingleObject(child->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child->process, &code);
    CloseHandle(child->process);
    child->process = nullptr;
    return code == 9 ? -1 : static_cast<int>(code);
#else
    int status = 0;
    waitpid(child->pid, &status, 0);
    child->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace support
