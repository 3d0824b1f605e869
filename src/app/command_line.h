// What every program's command line holds to beyond each option's own check: a value is never
// empty, and an option is given once. An empty value is what a shell makes of an unset variable
// ("--checkpoint $CKPT"), and taking it as "not given" turns a job's checkpoint or a check off in
// silence; a repeated option is a command line pieced together twice, and whichever copy won
// would be a guess.
#pragma once

#include <CLI/CLI.hpp>

// 1 when every option given holds; 0 after saying why on standard error, as `program` ("lumarq-still").
int givenValuesHold(const CLI::App& app, const char* program);

// What went wrong with a command line CLI11 refused, in the programs' words: an unknown option is
// named as typed, with the known option it nearly matches ("did you mean '--passes'?"), and an option
// given twice is told as givenValuesHold tells a repeated flag. Other refusals keep CLI11's words.
std::string parseErrorInWords(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv);

// 1 when `name`, given to `option`, has no extension or the one of `format` ("PNG", "OpenEXR"), in
// any case; 0 after saying why on standard error. Viewers and scripts go by a file's extension, so
// a PNG named x.jpg is a file its name misdescribes. "-" (standard output) has no name to judge.
int nameFitsFormat(const char* program, const char* option, const std::string& name, const char* format);

// CLI11's parse of argv, its refusals told in the program's words (`program`: the name, `help`:
// the line that points at --help), then givenValuesHold. 1 to go on; 0 with *status: 0 after
// --help or --version, exitBadInput after a bad command line.
int parseCommandLineInWords(CLI::App& app, int argc, char** argv, const char* program, const char* help,
                            int* status);
