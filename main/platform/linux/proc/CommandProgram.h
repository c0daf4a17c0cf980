#pragma once
// Which program a command line runs, for telling a process by its program and a desktop entry by
// its Exec: the arguments of an Exec value, and the program behind common wrappers (env, sh -c,
// script interpreters, java).
#include <QString>
#include <QStringList>

// The arguments of a desktop entry's Exec value (its string escapes already resolved), split and
// unquoted by the Desktop Entry Specification's rules; field codes (%f, %U, ...) are dropped and
// "%%" stands for "%".
QStringList desktopExecArgs(const QString& exec);

// The words of the first simple command of a shell command string (as given to sh -c), with
// single and double quotes and backslashes resolved; stops at ; & | and newlines.
QStringList shellWords(const QString& command);

struct CommandProgram {
    QString program;              // as written: a path or a bare name; empty when only a shell or interpreter runs
    bool viaInterpreter = false;  // a script, a jar, a module or a class run by an interpreter
};

// The program a command line runs: argv[0], or behind env [-i] [-u NAME] [VAR=value]..., sh -c
// "command" (and exec inside it), sh/bash script, python/perl/ruby/node/gjs script (python -m
// module), java -jar file.jar / java [-cp path] Main. A shell or interpreter with nothing to run
// (no script, or code given inline with -c / -e) runs no program of its own.
CommandProgram commandProgram(const QStringList& argv);

// Whether a file name is a shell or script interpreter (sh, bash, python3.11, perl, java, ...) or
// the sandbox launcher, which alone do not tell one application from another.
bool isGenericInterpreter(const QString& fileName);
