// What lumarq-still says while it runs, on standard error: the progress, and the compile reports.
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "app/still.h"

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

// On a terminal a bar redrawn after every pass; elsewhere, a log or a pipe, a line at most every
// ten seconds so a long render shows it is alive without flooding the file.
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
        char bar[31];
        int filled = (int)(30.0 * done / total);
        for (int i = 0; i < 30; i++)
            bar[i] = i < filled ? '#' : '.';
        bar[30] = 0;
        fprintf(stderr, "\r[%s] %d/%d passes  %s elapsed  %s left%s%s ", bar, done, total, took, rest,
                note.empty() ? "" : "  ", note.c_str());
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
