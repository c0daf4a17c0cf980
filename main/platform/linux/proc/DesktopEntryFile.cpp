/*
 * Turns the text of a key file into a hash of one group's keys, and a locale name into the
 * suffixes to look up among them. keyFileGroup makes a single pass over the lines and hands each
 * value to unescapeDesktopValue; desktopEntryKeys only fixes the group name. Localized keys stay
 * separate entries, so a caller can try the suffixes of desktopLocaleKeys in order.
 */
#include "DesktopEntryFile.h"

std::optional<QHash<QString, QString>> desktopEntryKeys(const QString& text) {
    return keyFileGroup(text, u"Desktop Entry");
}

std::optional<QHash<QString, QString>> keyFileGroup(const QString& text, QStringView group) {
    QHash<QString, QString> keys;
    bool inMain = false, sawMain = false;
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            if (sawMain) break;  // only the first group of that name counts
            // The length test makes the match exact: "[Desktop Entry]" is 13 + 2 characters, and a
            // longer name with the same start fails.
            inMain = line.size() == group.size() + 2 && line.endsWith(u']') && line.mid(1, group.size()) == group;
            sawMain = inMain;
            continue;
        }
        if (!inMain) continue;
        const qsizetype eq = line.indexOf(u'=');
        // Skips lines without "=" or with nothing before it. Only the first "=" splits, so
        // Exec=env A=1 app keeps its second one in the value.
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed().toString();
        // Trimming comes before unescaping, so a leading space written as \s survives.
        keys.insert(key, unescapeDesktopValue(line.mid(eq + 1).trimmed()));  // a repeated key: the last counts
    }
    // A group that is present but empty gives an empty hash, not none.
    if (!sawMain) return std::nullopt;
    return keys;
}

QString unescapeDesktopValue(QStringView v) {
    QString out;
    out.reserve(v.size());
    for (qsizetype i = 0; i < v.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (v[i] != u'\\' || i + 1 == v.size()) {
            out.append(v[i]);
            continue;
        }
        // Taking both characters at once keeps an escaped backslash from joining what follows: \\n
        // becomes \n as two characters, not a newline.
        const QChar c = v[++i];
        switch (c.unicode()) {
        case 's': out.append(u' '); break;
        case 'n': out.append(u'\n'); break;
        case 't': out.append(u'\t'); break;
        case 'r': out.append(u'\r'); break;
        case '\\': out.append(u'\\'); break;
        default: out.append(u'\\').append(c); break;
        }
    }
    return out;
}

QStringList desktopLocaleKeys(QString locale) {
    if (locale.isEmpty()) {
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            QString v = qEnvironmentVariable(var);
            if (!v.isEmpty()) {
                locale = v;
                break;
            }
        }
    }
    if (locale.isEmpty() || locale == u"C" || locale.startsWith(u"C.") || locale == u"POSIX") return {};
    QString modifier;
    // The modifier comes off before the encoding, because cutting at the dot first would lose it.
    // sr_RS.UTF-8@latin gives sr_RS@latin, sr_RS, sr@latin, sr.
    if (qsizetype at = locale.indexOf(u'@'); at >= 0) {
        modifier = locale.mid(at + 1);
        locale.truncate(at);
    }
    if (qsizetype dot = locale.indexOf(u'.'); dot >= 0) locale.truncate(dot);
    QString lang = locale, country;
    if (qsizetype us = locale.indexOf(u'_'); us >= 0) {
        lang = locale.left(us);
        country = locale.mid(us + 1);
    }
    QStringList keys;
    if (!country.isEmpty() && !modifier.isEmpty()) keys << lang + u'_' + country + u'@' + modifier;
    if (!country.isEmpty()) keys << lang + u'_' + country;
    if (!modifier.isEmpty()) keys << lang + u'@' + modifier;
    if (!lang.isEmpty()) keys << lang;
    return keys;
}
