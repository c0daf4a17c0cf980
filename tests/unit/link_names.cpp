// Application display names, and the extension's identity read from the bundle.
#include <gtest/gtest.h>
#include <QJsonArray>
#include <ostream>

#include "fakes/Fakes.h"
#include "link/ExtensionLink.h"
#include "menu/AppNames.h"

// Checks how a display name is found and cleaned, and how the extension's IDs, addresses and
// origin are read and judged. Names go from the running applications to the installed ones and
// then to the bare ID, with invisible format characters removed from names but not from the ID.
// The list that allowedIDs() reads from the bundle is the kind of list isAllowed() checks an
// origin against, where an empty one means any extension.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

TEST(CleanName, DropsFormatScalarsOnly) {
    const char32_t cf[] = {
        0x00AD, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
        0x202D, 0x202E, 0x2060, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF, 0xE0001 /* language tag, outside the BMP */};
    for (char32_t c : cf) {
        // U+E0001 takes two UTF-16 units, so cleaning has to work on whole code points; going unit
        // by unit would miss it.
        const QString mark = QString::fromUcs4(&c, 1);
        EXPECT_EQ(cleanName("Wh" + mark + "ats" + mark), "Whats") << std::hex << uint32_t(c);
    }
    // Nothing is trimmed, collapsed or normalized: outer and double spaces, tabs, line breaks and
    // combining accents all survive.
    struct {
        QString in, out;
    } cases[] = {
        {"\u200eWhatsApp", "WhatsApp"},
        {" Signal  Desktop ", " Signal  Desktop "},
        {"\u200e\u200f\u2066\ufeff", ""},
        {"", ""},
        {QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x98\x80"), QString::fromUtf8("Caf\xc3\xa9 \xf0\x9f\x98\x80")},
        {"e\u0301", "e\u0301"},                // not normalized
        {"Tab\tNew\nLine", "Tab\tNew\nLine"},  // controls are Cc, not Cf
    };
    for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.out) << c.in.toStdString();
}

// A missing name and an empty one differ: a running application without a name falls through to
// the installed one, while a name that cleans to nothing is final, so the installed "Never" is not
// used.
TEST(AppName, RunningThenInstalledThenTheID) {
    FakeApplications apps;
    apps.running = {{10, "org.example.Two", QString("First \u200eTwo")},
                    {11, "org.example.Two", QString("Second Two")},
                    {12, "org.example.NoName", std::nullopt},
                    {13, "org.example.Blank", QString("\u200e")}};
    apps.installed = {
        {"org.example.Two", {"/a/org.example.Two.desktop", "Installed Two"}},
        {"org.example.NoName", {"/a/org.example.NoName.desktop", "Viewer.app"}},
        {"org.example.Blank", {"/a/org.example.Blank.desktop", "Never"}},
        {"org.example.Inside", {"/a/org.example.Inside.desktop", "My.apps.app Tool.APP\u200e"}},
        {"org.example.Empty", {"/a/org.example.Empty.desktop", ".app"}},
    };
    struct {
        // Removing ".app" wherever it stands turns "My.apps.app Tool.APP" into "Mys Tool.APP":
        // what follows each match closes up, and the capitals do not match.
        QString id, name;
    } cases[] = {
        {"org.example.Two", "First Two"},        // the first running one, cleaned
        {"org.example.NoName", "Viewer"},        // running without a name: installed, ".app" removed
        {"org.example.Blank", ""},               // a name of only Cf scalars stays empty
        {"org.example.Inside", "Mys Tool.APP"},  // every ".app", but not in capitals
        {"org.example.Empty", ""},
        {"org.unknown.\u200eThing", "org.unknown.\u200eThing"},  // the ID verbatim, not cleaned
    };
    for (const auto& c : cases) EXPECT_EQ(appName(c.id, apps), c.name) << c.id.toStdString();
}

// In the ID list, empty strings are dropped while order and duplicates stay, but a single element
// that is not text empties the whole result. An address that is empty, malformed or not text gives
// none.
TEST(ExtensionLink, ReadsTheBundleOnEveryCall) {
    FakeBundle bundle;
    struct {
        QJsonValue value;
        QStringList ids;
    } cases[] = {
        {QJsonArray{"b", "", "a", "b"}, {"b", "a", "b"}}, {QJsonArray{"a", 3}, {}}, {QJsonValue("abc"), {}},
        {QJsonValue(QJsonValue::Undefined), {}},          {QJsonArray{}, {}},
    };
    for (const auto& c : cases) {
        if (c.value.isUndefined())
            bundle.info.remove("ULAllowedExtensionIDs");
        else
            bundle.info.insert("ULAllowedExtensionIDs", c.value);
        EXPECT_EQ(ExtensionLink::allowedIDs(bundle), c.ids);
    }
    struct {
        QJsonValue value;
        std::optional<QUrl> url;
    } urls[] = {
        {QJsonValue("https://umbraline.example/store"), QUrl("https://umbraline.example/store")},
        {QJsonValue(""), std::nullopt},
        {QJsonValue("http://[::1"), std::nullopt},
        {QJsonValue(5), std::nullopt},
        {QJsonValue(QJsonValue::Undefined), std::nullopt},
    };
    for (const auto& u : urls) {
        if (u.value.isUndefined())
            bundle.info.remove("ULExtensionStoreURL");
        else
            bundle.info.insert("ULExtensionStoreURL", u.value);
        // Where the store key is missing, the website key holds a number instead, so both ways of
        // having no usable text are covered.
        bundle.info.insert("ULWebsiteURL", u.value.isUndefined() ? QJsonValue(0) : u.value);
        EXPECT_EQ(ExtensionLink::storeURL(bundle), u.url) << u.value.toString().toStdString();
        EXPECT_EQ(ExtensionLink::websiteURL(bundle), u.url) << u.value.toString().toStdString();
    }
}

TEST(ExtensionLink, OriginCheck) {
    const QStringList ids{"abc", "def"};
    struct {
        std::optional<QString> origin;
        QStringList allowed;
        bool ok;
    } cases[] = {
        {std::nullopt, ids, true},
        {QString("chrome-extension://abc"), ids, true},
        {QString("chrome-extension://def/"), ids, true},
        {QString("chrome-extension:////abc//"), ids, true},
        {QString("chrome-extension://abcd"), ids, false},
        {QString("chrome-extension://ab"), ids, false},
        {QString("chrome-extension://ABC"), ids, false},
        {QString("Chrome-Extension://abc"), ids, false},
        {QString("chrome-extension:/abc"), ids, false},
        {QString("chrome-extension://"), ids, false},
        {QString("https://abc"), ids, false},
        {QString(""), ids, false},
        {QString("chrome-extension://"), {}, true},
        {QString("chrome-extension://whatever"), {}, true},
        {QString("https://example.com"), {}, false},
        {QString("null"), {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExtensionLink::isAllowed(c.origin, c.allowed), c.ok) << c.origin.value_or("(none)").toStdString();
}
