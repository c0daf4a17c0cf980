/*
 * Finds the program that a command line really starts, and splits the text forms in which such a
 * line can arrive. commandProgram peels off wrappers in rounds: kindOf classifies argv[0], env and
 * shells swap argv for the command inside them and go round again, and the other kinds end the
 * search. Python, Perl, Ruby, Node and gjs share one option scan, scriptOf, while java has its
 * own. shellWords supplies the words for env -S and sh -c. desktopExecArgs follows different
 * quoting rules and is not called here; its list has the form that commandProgram takes.
 */
#include "CommandProgram.h"

#include <QRegularExpression>

namespace {

constexpr int kMaxUnwrap = 8;  // wrappers inside wrappers, at most

// Without a slash lastIndexOf gives -1, so mid(0) returns the whole name.
QString baseName(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// Every value but Program counts as generic in isGenericInterpreter, so a kind added here changes
// that answer as well as needing a case in commandProgram.
enum class Kind { Program, Env, Shell, Python, Perl, Ruby, Node, Gjs, Java, Sandbox };

// Looks at the base name only, so a full path and a bare name give the same kind. The patterns are
// anchored at both ends: python3.11 is Python, but python3-config stays a Program.
Kind kindOf(const QString& file) {
    static const QRegularExpression python(QStringLiteral("^python[0-9.]*$"));
    static const QRegularExpression perl(QStringLiteral("^perl[0-9.]*$"));
    static const QRegularExpression ruby(QStringLiteral("^ruby[0-9.]*$"));
    const QString b = baseName(file);
    if (b == u"env") return Kind::Env;
    if (b == u"sh" || b == u"bash" || b == u"dash" || b == u"zsh" || b == u"ksh" || b == u"mksh") return Kind::Shell;
    if (python.match(b).hasMatch()) return Kind::Python;
    if (perl.match(b).hasMatch()) return Kind::Perl;
    if (ruby.match(b).hasMatch()) return Kind::Ruby;
    if (b == u"node" || b == u"nodejs") return Kind::Node;
    if (b == u"gjs" || b == u"gjs-console") return Kind::Gjs;
    if (b == u"java") return Kind::Java;
    // Runs a sandboxed application, which is told by its sandbox, not by this command.
    if (b == u"flatpak") return Kind::Sandbox;
    return Kind::Program;
}

// Tells NAME=value from a command word. The name must be non-empty, made of letters, digits and
// underscores, and not start with a digit: A1=x passes, while =x, 1A=x and --opt=x do not.
bool isAssignment(const QString& word) {
    const qsizetype eq = word.indexOf(u'=');
    if (eq <= 0) return false;
    for (qsizetype i = 0; i < eq; ++i) {
        const QChar c = word[i];
        if (!(c.isLetterOrNumber() || c == u'_') || (i == 0 && c.isDigit())) return false;
    }
    return true;
}

// The script an interpreter runs: the first argument that is no option, skipping the values of
// the options that take one. inline: the options that give the code itself (nothing to name).
CommandProgram scriptOf(const QStringList& argv, qsizetype from, const QStringList& withValue,
                        const QStringList& inlineCode, const QString& moduleOption = {}) {
    // The order of the tests matters: "--", the module option and inline code must be recognised
    // before the general skipping of options. For python3 -W ignore app.py, -W is in withValue, so
    // ignore is stepped over and app.py is returned.
    for (qsizetype i = from; i < argv.size(); ++i) {
        const QString& a = argv[i];
        if (a == u"--") return i + 1 < argv.size() ? CommandProgram{argv[i + 1], true} : CommandProgram{};
        if (!moduleOption.isEmpty() && a == moduleOption)
            return i + 1 < argv.size() ? CommandProgram{argv[i + 1], true} : CommandProgram{};
        if (!moduleOption.isEmpty() && a.startsWith(moduleOption) && !a.startsWith(u"--"))
            return {a.mid(moduleOption.size()), true};  // python -mmodule
        if (inlineCode.contains(a)) return {};
        if (a == u"-") return {};  // the code comes from standard input
        if (!a.startsWith(u'-')) return {a, true};
        // Only the exact option takes the next argument; a joined form such as -Wignore carries
        // its value itself and is skipped alone.
        if (withValue.contains(a)) ++i;
    }
    return {};
}

}  // namespace

QStringList desktopExecArgs(const QString& exec) {
    QStringList args;
    QString cur;
    bool inArg = false, quoted = false;
    // Closes the current argument. inArg, not the text, tells whether one was begun, so runs of
    // blanks add nothing.
    auto finish = [&] {
        if (inArg) args << cur;
        cur.clear();
        inArg = false;
    };
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        // Inside double quotes blanks and % are plain text, and a backslash makes the next
        // character literal, so \" does not end the quoted part.
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                cur += exec[++i];
            } else {
                cur += c;
            }
            continue;
        }
        if (c == u' ' || c == u'\t' || c == u'\n') {
            finish();
        } else if (c == u'"') {
            quoted = inArg = true;
        } else if (c == u'%' && i + 1 < exec.size()) {
            // A field code: "%%" is a percent sign; any other is dropped, and an argument made of
            // field codes alone goes with it.
            if (exec[++i] == u'%') {
                cur += u'%';
                inArg = true;
            }
        } else if (c == u'\\' && i + 1 < exec.size()) {
            cur += exec[++i];
            inArg = true;
        } else {
            // A % or backslash that is the last character also lands here and is kept as it is.
            cur += c;
            inArg = true;
        }
    }
    // The last argument has no blank after it to close it; text after an unclosed quote is kept
    // this way too.
    finish();
    // An argument that was only a field code is empty and not an argument at all.
    args.removeIf([](const QString& a) { return a.isEmpty(); });
    return args;
}

QStringList shellWords(const QString& command) {
    QStringList words;
    QString cur;
    bool inWord = false;
    // Quoted and bare pieces that touch build one word: a'b c'd gives "ab cd". Nothing is
    // expanded, so $HOME stays as written.
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command[i];
        if (c == u'\'') {
            const qsizetype end = command.indexOf(u'\'', i + 1);
            // A length of -1 makes mid take everything to the end, which is how an unclosed quote
            // is handled.
            cur += command.mid(i + 1, end < 0 ? -1 : end - i - 1);
            // Set even for '' so that an empty quoted word is still a word.
            inWord = true;
            if (end < 0) break;
            i = end;
        } else if (c == u'"') {
            inWord = true;
            for (++i; i < command.size() && command[i] != u'"'; ++i) {
                if (command[i] == u'\\' && i + 1 < command.size() && QStringView(u"\"\\$`").contains(command[i + 1]))
                    ++i;
                cur += command[i];
            }
        } else if (c == u'\\' && i + 1 < command.size()) {
            cur += command[++i];
            inWord = true;
        } else if (c == u' ' || c == u'\t') {
            if (inWord) words << cur;
            cur.clear();
            inWord = false;
        } else if (c == u';' || c == u'&' || c == u'|' || c == u'\n') {
            break;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord) words << cur;
    return words;
}

CommandProgram commandProgram(const QStringList& argvIn) {
    QStringList argv = argvIn;
    // The emptiness test protects argv[0], since unwrapping can leave nothing, as with env alone.
    for (int round = 0; round < kMaxUnwrap && !argv.isEmpty(); ++round) {
        switch (kindOf(argv[0])) {
        case Kind::Program: return {argv[0], false};
        case Kind::Sandbox: return {};
        case Kind::Env: {
            qsizetype i = 1;
            while (i < argv.size()) {
                const QString& a = argv[i];
                if (a == u"-u" || a == u"--unset" || a == u"-C" || a == u"--chdir") {
                    // Skips the option and its value. In env -u LANG A=1 app, i goes 1, 3, 4 and
                    // stops at app.
                    i += 2;
                } else if (a == u"-S" || a == u"--split-string") {
                    // The rest of the command line is one string to split.
                    QStringList rest = i + 1 < argv.size() ? shellWords(argv[i + 1]) : QStringList();
                    rest += argv.mid(i + 2);
                    argv = rest;
                    // Marks that argv was replaced, so i no longer indexes it. The reference a was
                    // taken from the former list and must not be used after the assignment.
                    i = -1;
                    break;
                } else if (a == u"--") {
                    ++i;
                    break;
                } else if (a.startsWith(u'-') || isAssignment(a)) {
                    ++i;
                } else {
                    break;
                }
            }
            if (i >= 0) argv = argv.mid(i);
            // The split string may itself begin with env options or assignments, so env is put
            // back and the next round parses them. With -S "A=1 python3 -u" x.py the new argv is
            // env A=1 python3 -u x.py; this uses up one of the kMaxUnwrap rounds.
            if (i < 0) argv.prepend(QStringLiteral("env"));
            continue;
        }
        case Kind::Shell: {
            bool command = false;
            for (qsizetype i = 1; i < argv.size() && !command; ++i) {
                const QString& a = argv[i];
                // Accepts c within a group of short options, such as -lc. Long options are
                // excluded, or --norc would be taken for -c.
                if (a.startsWith(u'-') && !a.startsWith(u"--") && a.contains(u'c')) {
                    if (i + 1 >= argv.size()) return {};
                    QStringList words = shellWords(argv[i + 1]);
                    while (!words.isEmpty() && (isAssignment(words[0]) || words[0] == u"exec")) words.removeFirst();
                    // For sh -c "A=1 exec app --x" this leaves app --x for the next round.
                    // Arguments after the command string are dropped, as they are only the shell's
                    // positional parameters. The command flag ends the loop before a, which
                    // referred to the former list, is read again.
                    argv = words;
                    command = true;
                } else if (a == u"-o" || a == u"+o") {
                    // The option's name follows as a separate argument; without this step, errexit
                    // in sh -o errexit run.sh would pass for the script.
                    ++i;
                } else if (!a.startsWith(u'-') && !a.startsWith(u'+')) {
                    return {a, true};  // sh script
                }
            }
            if (!command) return {};  // a shell alone
            continue;
        }
        case Kind::Python:
            return scriptOf(argv, 1,
                            {QStringLiteral("-W"), QStringLiteral("-X"), QStringLiteral("--check-hash-based-pycs")},
                            {QStringLiteral("-c")}, QStringLiteral("-m"));
        case Kind::Perl:
            return scriptOf(argv, 1, {QStringLiteral("-I"), QStringLiteral("-M"), QStringLiteral("-m")},
                            {QStringLiteral("-e"), QStringLiteral("-E")});
        case Kind::Ruby:
            return scriptOf(argv, 1, {QStringLiteral("-I"), QStringLiteral("-r"), QStringLiteral("-C")},
                            {QStringLiteral("-e")});
        case Kind::Node:
            return scriptOf(
                argv, 1, {QStringLiteral("-r"), QStringLiteral("--require"), QStringLiteral("--import")},
                {QStringLiteral("-e"), QStringLiteral("--eval"), QStringLiteral("-p"), QStringLiteral("--print")});
        case Kind::Gjs:
            return scriptOf(argv, 1, {QStringLiteral("-I"), QStringLiteral("--include-path")},
                            {QStringLiteral("-c"), QStringLiteral("--command")});
        case Kind::Java: {
            const QStringList withValue{QStringLiteral("-cp"),           QStringLiteral("-classpath"),
                                        QStringLiteral("--class-path"),  QStringLiteral("-p"),
                                        QStringLiteral("--module-path"), QStringLiteral("--add-modules"),
                                        QStringLiteral("--add-opens"),   QStringLiteral("--add-exports")};
            for (qsizetype i = 1; i < argv.size(); ++i) {
                const QString& a = argv[i];
                if (a == u"-jar" || a == u"-m" || a == u"--module")
                    return i + 1 < argv.size() ? CommandProgram{argv[i + 1], true} : CommandProgram{};
                // 9 is the length of "--module=", so only the module name is left.
                if (a.startsWith(u"--module=")) return {a.mid(9), true};
                if (!a.startsWith(u'-')) return {a, true};  // the main class
                // Keeps a path from being taken for the class: in java -cp lib.jar Main, lib.jar
                // is skipped and Main is returned.
                if (withValue.contains(a)) ++i;
            }
            return {};
        }
        }
    }
    // Reached when argv is or becomes empty, or when kMaxUnwrap rounds still end in a wrapper; the
    // program is then reported as unknown.
    return {};
}

// Uses the same classification as commandProgram, so both agree on what a wrapper is. A full path
// works as well as a file name.
bool isGenericInterpreter(const QString& fileName) {
    const Kind k = kindOf(fileName);
    return k != Kind::Program;
}
