// What lumarq-still says while it runs, on standard error: the progress, and the compile reports.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "app/still.h"
#include "gpu/gpu.h"

double secondsNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static void formatDuration(double seconds, char* text, int size)
{
    long s = (long)(seconds + 0.5);
    if (s >= 3600)
        snprintf(text, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, size, "%ld:%02ld", s / 60, s % 60);
}

// The terminal's width, so that the bar never wraps: a wrapped line would scroll a new one at every
// redraw. 80 where the terminal does not say.
static int terminalColumns()
{
    struct winsize size;
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// The bar's line, fitted to `columns`: the bar narrows first, then the note is cut.
static std::string barLine(int done, int goal, bool estimated, const char* took, const char* rest,
                           const std::string& note, int columns)
{
    char counts[96];
    snprintf(counts, sizeof counts, " %d/%s%d passes  %s elapsed  %s left", done, estimated ? "~" : "", goal, took,
             rest);
    std::string tail = std::string(counts) + (note.empty() ? "" : "  " + note);
    int room = columns - 1;
    int barWidth = room - (int)tail.size() - 2;
    barWidth = barWidth > 30 ? 30 : barWidth < 10 ? 10 : barWidth;
    int filled = goal > 0 ? (int)((double)barWidth * done / goal) : 0;
    std::string line = "[" + std::string(filled < barWidth ? filled : barWidth, '#') +
                       std::string(filled < barWidth ? barWidth - filled : 0, '.') + "]" + tail;
    if ((int)line.size() > room)
        line.resize(room > 0 ? room : 0);
    // Spaces to the edge wipe what a longer line before left there.
    line.append(room - line.size(), ' ');
    return line;
}

// On a terminal a bar redrawn after every pass; elsewhere, a log or a pipe, a line at most every
// ten seconds so a long render shows it is alive without flooding the file. The bar runs to what
// is expected to end the run: `expected`, the passes a noise target is estimated to need when
// that is fewer than `total`, the most the run may draw.
void showProgress(int done, int total, int expected, double elapsed, bool terminal, const std::string& note)
{
    static double lastLine, firstPass;
    // The first pass also waits for the driver to compile the shader: the rate comes from the rest.
    if (done == 1)
        firstPass = elapsed;
    double perPass = done > 1 ? (elapsed - firstPass) / (done - 1) : elapsed;
    double left = perPass * (expected - done);
    if (options.seconds > 0.0 && options.seconds - elapsed < left)
        left = options.seconds - elapsed > 0.0 ? options.seconds - elapsed : 0.0;
    char took[32], rest[32];
    formatDuration(elapsed, took, sizeof took);
    formatDuration(left, rest, sizeof rest);
    if (terminal) {
        std::string line = barLine(done, expected, expected < total, took, rest, note, terminalColumns());
        fprintf(stderr, "\r%s", line.c_str());
    } else if (elapsed - lastLine >= 10.0 && done < total) {
        lastLine = elapsed;
        fprintf(stderr, "lumarq-still: %d/%d passes, %s elapsed, about %s left%s%s\n", done, total, took, rest,
                note.empty() ? "" : "; ", note.c_str());
    }
}

void endProgress(bool terminal)
{
    if (terminal)
        fprintf(stderr, "\n");
}

int sendReportsAside()
{
    fflush(stdout);
    int savedStdout = dup(1);
    reportCleanCompiles = options.verbose;
    int reports = options.quiet ? open("/dev/null", O_WRONLY) : dup(2);
    dup2(reports, 1);
    close(reports);
    return savedStdout;
}

void restoreStandardOutput(int savedStdout)
{
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
}
