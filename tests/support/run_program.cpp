/*
 * Every run goes through RunCommand, which forks, starts the command with standard input from
 * /dev/null, and collects standard output through a pipe and standard error through a temporary
 * file. RunProgram, TracedCommand and RunShell all put ProgramCommand's words in front. TempDir
 * and SmallDisk give scratch folders that clean up after themselves.
 */
#include "support/run_program.h"
#include "support/emulator.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> ProgramCommand()
{
    const char* command = std::getenv("ZEMRIK_COMMAND");
    if (command == nullptr || *command == '\0')
        return {ZEMRIK_BINARY};
    std::istringstream words(command);
    // Words split on whitespace with no quoting, so one word cannot hold a space.
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

bool TestingWindowsProgram()
{
    std::string program = ProgramCommand().back();
    // Names shorter than four characters leave ending empty and count as not Windows.
    std::string ending = program.size() >= 4 ? program.substr(program.size() - 4) : "";
    for (char& c : ending)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ending == ".exe";
}

bool TestingEmulatedProgram()
{
    return UnderEmulator();
}

ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::string& dir)
{
    std::vector<std::string> words = ProgramCommand();
    words.insert(words.end(), arguments.begin(), arguments.end());
    return RunCommand(words, dir);
}

std::vector<std::string> TracedCommand(const std::vector<std::string>& straceOptions,
                                       const std::vector<std::string>& arguments)
{
    // straceOptions go after these, then the program's words, then its arguments.
    std::vector<std::string> command{"strace", "-f", "-o", "/dev/null"};
    command.insert(command.end(), straceOptions.begin(), straceOptions.end());
    for (const std::string& word : ProgramCommand())
        command.push_back(word);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

ProgramResult RunShell(const std::string& script, const std::string& dir)
{
    // Scripts start "$ZEMRIK" as one word: the program under test must be one.
    std::vector<std::string> program = ProgramCommand();
    if (program.size() != 1)
        throw std::runtime_error("RunShell needs ZEMRIK_COMMAND to be a single program");
    // setenv changes this process's own environment, so the value stays for later children too.
    setenv("ZEMRIK", program[0].c_str(), 1);
    return RunCommand({"bash", "-c", script}, dir);
}

ProgramResult RunCommand(const std::vector<std::string>& command, const std::string& dir)
{
    // The copy gives execvp writable char pointers, which stay valid while words lives.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    // Standard error goes to a file: read after the run, it cannot stall it.
    FILE* errors = std::tmpfile();
    if (errors == nullptr)
        throw std::runtime_error("tmpfile");
    pid_t pid = fork();
    if (pid == 0) {
        // An empty standard input makes any read by the program see end of file at once.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(fileno(errors), 2);
        // Whatever the test runner left open is not the program's to see:
        // a run starts with the three standard streams alone, as from a shell.
        close_range(3, ~0U, 0);
        // A failed chdir exits 127, just like a failed exec, so the caller cannot tell the two
        // apart.
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Without closing this write end, the parent's own copy would keep the pipe open and the read
    // loop would never see end of file.
    close(out[1]);
    ProgramResult result;
    char chunk[65536];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        result.Output.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A run ended by a signal leaves ExitStatus at -1 and sets Signal instead.
    if (WIFEXITED(status))
        result.ExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.Signal = WTERMSIG(status);
    // The child's writes moved the shared file offset, so reading starts again from the beginning.
    std::rewind(errors);
    while ((n = static_cast<ssize_t>(std::fread(chunk, 1, sizeof chunk, errors))) > 0)
        result.Errors.append(chunk, static_cast<std::size_t>(n));
    std::fclose(errors);
    return result;
}

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place and creates the folder with mode 0700.
    std::string pattern = (std::filesystem::temp_directory_path() / "zemrik-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    Path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Owner permissions go back first, so remove_all can get into folders a test made unreadable;
    // errors are ignored so the destructor never throws.
    std::filesystem::permissions(Path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(Path, ignored);
}

SmallDisk::SmallDisk(const char* size)
{
    // Dir is already created here. Without root the mount fails, Mounted stays false, and Dir is
    // an ordinary folder.
    Mounted = mount("tmpfs", Dir.Path.c_str(), "tmpfs", 0, size) == 0;
}

SmallDisk::~SmallDisk()
{
    if (Mounted)
        umount2(Dir.Path.c_str(), MNT_DETACH);
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or unreadable gives an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // lstat counts a dangling symbolic link as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    // Sorting makes the result independent of the order readdir returns names in.
    std::sort(names.begin(), names.end());
    return names;
}
