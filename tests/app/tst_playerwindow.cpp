// The real player binary under the test compositor: it starts as a Wayland client with
// QT_QPA_PLATFORM unset, shows its window and records it in the developer log.

#include "tests/support/TestFiles.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace talvorine::test;

class TestPlayerWindow : public QObject {
    Q_OBJECT
private slots:
    void startsAsWaylandClient_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("visibility");
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::newRow("full screen") << QStringList{} << "fullscreen" << "1280" << "720";
        QTest::newRow("debug window") << QStringList{"--window-size", "800x600"} << "windowed"
                                      << "800" << "600";
    }
    void startsAsWaylandClient()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, visibility);
        QFETCH(QString, width);
        QFETCH(QString, height);

        QTemporaryDir dir;
        const QString stateDir = dir.filePath(QStringLiteral("state"));
        QTemporaryDir tmp;
        QProcess player;
        player.setProcessEnvironment(
            environmentWith({{"QT_QPA_PLATFORM", ""}, {"TMPDIR", tmp.path()}}));
        player.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        player.start(QStringLiteral(TALVORINE_PLAYER_PATH),
                     QStringList{"--origin", "http://localhost:9", "--state-dir", stateDir}
                         + arguments);
        QVERIFY(player.waitForStarted());

        const QString log = stateDir + QStringLiteral("/dev-log.jsonl");
        QTRY_VERIFY_WITH_TIMEOUT(!recordsOf(readJsonLines(log), "window.attached").isEmpty(),
                                 30000);
        // Any platform but Wayland would have ended the process with 78 by now.
        QCOMPARE(player.state(), QProcess::Running);

        const auto records = readJsonLines(log);
        const auto start = recordsOf(records, "process.start");
        QCOMPARE(start.size(), 1);
        QCOMPARE(start.first().value("origin").toString(), QStringLiteral("http://localhost:9"));
        const auto attached = recordsOf(records, "window.attached").first();
        QCOMPARE(attached.value("visibility").toString(), visibility);
        QCOMPARE(attached.value("width").toString(), width);
        QCOMPARE(attached.value("height").toString(), height);

        // Killed, so no shutdown runs: the splash's animation is a copy kept in the state dir.
        player.kill();
        QVERIFY(player.waitForFinished(10000));
        QVERIFY(QDir(tmp.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System
                                          | QDir::NoDotAndDotDot));
        QVERIFY(QFile::exists(stateDir + QStringLiteral("/startup-animation.mp4")));
    }

    // What an operator must mend is said in one line on standard error while the player runs
    // on (the screen shows that it cannot show content, or its fatal surface); a stop by the
    // service manager then still ends it with 0.
    void refusalsSaid_data()
    {
        QTest::addColumn<QStringList>("arguments"); // "<state>": a directory made immutable
        QTest::addColumn<QString>("line");
        const QString refused = "Origin \"%1\" is not usable: %2. Start the player with --origin "
                                "https://HOST[:PORT].";
        const QString partLeftOut = "user information, a path or a query is no part of an "
                                    "origin and is left out";
        const QString ftpRefused = "its scheme must be https, or plain http for a service on "
                                   "this machine (localhost, 127.0.0.1, ::1)";
        // A token often sits in a path or query: neither is named, and their omission said.
        const QString omitted = QString(refused).replace("\"%1\"",
                                                         "\"%1\" (path or query not shown)");
        QTest::newRow("ftp origin") << QStringList{"--origin", "ftp://x"}
                                    << refused.arg("ftp://x", ftpRefused);
        QTest::newRow("bare host, path and query")
            << QStringList{"--origin", "player.example.com/x?key=SECRET"}
            << omitted.arg("player.example.com",
                           "it is not a URL with a scheme and a host, such as https://HOST");
        QTest::newRow("http to another machine")
            << QStringList{"--origin=http://player.example.com/x?key=SECRET"}
            << omitted.arg("http://player.example.com",
                           "plain http reaches only a service on this machine (localhost, "
                           "127.0.0.1, ::1); use https");
        // Origins the player does use reach only this machine, where nothing listens.
        QTest::newRow("path and query")
            << QStringList{"--origin", "https://127.0.0.1:9/x?key=SECRET"}
            << "Origin \"https://127.0.0.1:9\" (path or query not shown) is not usable as given: "
                   + partLeftOut + "; the player uses https://127.0.0.1:9.";
        QTest::newRow("user information, password not repeated")
            << QStringList{"--origin", "https://op:SECRET@localhost:9"}
            << "Origin \"https://op@localhost:9\" is not usable as given: " + partLeftOut
                   + "; the player uses https://localhost:9.";
        // None reads as a URL: named as typed, what may be a password masked.
        const QString notUrl = "it is not a URL with a scheme and a host, such as https://HOST";
        QTest::newRow("user information, path and query without a scheme")
            << QStringList{"--origin", "user:SECRET@example.com/x?key=SECRET"}
            << omitted.arg("***@example.com", notUrl);
        // Without a scheme, a '/' before the '@' leaves no telling a host from a path.
        QTest::newRow("password with a slash without a scheme")
            << QStringList{"--origin", "user:SECRET/x@example.com"} << refused.arg("***", notUrl);
        // An '@' in a query is the query's own: the host is named and nothing after it.
        QTest::newRow("an '@' in the query")
            << QStringList{"--origin", "https://127.0.0.1:9/?user=ops@example.org&key=SECRET"}
            << "Origin \"https://127.0.0.1:9\" (path or query not shown) is not usable as given: "
                   + partLeftOut + "; the player uses https://127.0.0.1:9.";
        QTest::newRow("an '@' in the query without a scheme")
            << QStringList{"--origin", "HOST/?user=ops@example.org&key=SECRET"}
            << omitted.arg("HOST", notUrl);
        // An '@' in the path is the path's own: the host is named, the rest not.
        QTest::newRow("an '@' in the path")
            << QStringList{"--origin", "https://127.0.0.1:9/u@TOKEN/x"}
            << "Origin \"https://127.0.0.1:9\" (path or query not shown) is not usable as given: "
                   + partLeftOut + "; the player uses https://127.0.0.1:9.";
        QTest::newRow("an '@' in the path of plain http to another machine")
            << QStringList{"--origin", "http://player.example.com/u@TOKEN"}
            << omitted.arg("http://player.example.com",
                           "plain http reaches only a service on this machine (localhost, "
                           "127.0.0.1, ::1); use https");
        QTest::newRow("an '@' in the path without a scheme")
            << QStringList{"--origin", "HOST/u@TOKEN"} << refused.arg("***", notUrl);
        QTest::newRow("an '@' in the user information and in the query")
            << QStringList{"--origin", "user:pw@HOST/x?a=b@c"} << omitted.arg("***@HOST", notUrl);
        QTest::newRow("password with a slash after a scheme")
            << QStringList{"--origin", "https://ops:SE/CRET@HOST/"}
            << refused.arg("***@HOST", notUrl);
        QTest::newRow("address and port without a scheme")
            << QStringList{"--origin=127.0.0.1:9"} << refused.arg("127.0.0.1:9", notUrl);
        // Where standard error is the journal: an origin mended plays on, at warning; one the
        // player cannot use at all, at err.
        QTest::newRow("user information, at warning in the journal")
            << QStringList{"--origin", "https://op:SECRET@localhost:9"}
            << "<4>Origin \"https://op@localhost:9\" is not usable as given: " + partLeftOut
                   + "; the player uses https://localhost:9.";
        QTest::newRow("ftp origin, at err in the journal")
            << QStringList{"--origin", "ftp://x"}
            << "<3>" + refused.arg("ftp://x", ftpRefused);
        // "<free>": the room on the volume, whatever it is while the test runs.
        const QString stateProblem = "State directory \"%1\" is not usable: %2, with <free> free "
                                     "on its volume. Give --state-dir a directory the player's "
                                     "user may create and write; the player tries it again every "
                                     "30 s.";
        QTest::newRow("state directory is a file")
            << QStringList{"--origin", "http://localhost:9", "--state-dir", "<file>"}
            << stateProblem.arg("<file>", "Not a directory");
        QTest::newRow("state directory cannot be written")
            << QStringList{"--origin", "http://localhost:9", "--state-dir", "<state>"}
            << stateProblem.arg("<state>", "Operation not permitted");
    }
    void refusalsSaid()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);

        QTemporaryDir dir;
        const QString file = dir.filePath("file"), state = dir.filePath("state");
        QVERIFY(talvorine::testfiles::write(file, "not a directory") && QDir().mkpath(state));
        const talvorine::testfiles::Immutable locked(arguments.contains("<state>") ? state
                                                                                   : QString());
        QVERIFY(!arguments.contains("<state>") || locked.isSet());
        arguments.replaceInStrings("<file>", file).replaceInStrings("<state>", state);
        line.replace("<file>", file).replace("<state>", state);
        if (!arguments.contains("--state-dir"))
            arguments << "--state-dir" << state;

        // A line given with its priority's prefix is read where the journal would read it.
        const QString errFile = dir.filePath("stderr");
        struct stat stream {};
        QVERIFY(talvorine::testfiles::write(errFile, {})
                && ::stat(qPrintable(errFile), &stream) == 0);
        const QString journal = QStringLiteral("%1:%2").arg(stream.st_dev).arg(stream.st_ino);
        QProcess player;
        player.setProcessEnvironment(environmentWith(
            {{"QT_QPA_PLATFORM", ""}, {"JOURNAL_STREAM", line.startsWith('<') ? journal : ""}}));
        player.setStandardErrorFile(errFile);
        player.start(QStringLiteral(TALVORINE_PLAYER_PATH), arguments << "--windowed");
        QVERIFY(player.waitForStarted());
        QByteArray err;
        const QRegularExpression expected(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(line).replace(QRegularExpression::escape("<free>"),
                                                     "[0-9.]+ (B|KiB|MiB|GiB|TiB|PiB)")));
        const auto said = [&] {
            const QList<QByteArray> lines = err.split('\n');
            return std::count_if(lines.cbegin(), lines.cend() - 1, [&](const QByteArray& l) {
                return expected.match(QString::fromLocal8Bit(l)).hasMatch();
            });
        };
        QTRY_VERIFY2_WITH_TIMEOUT((err = talvorine::testfiles::read(errFile), said() > 0),
                                  err.constData(), 30000);
        QCOMPARE(said(), 1);
        for (const char* secret : {"SECRET", "SE/CRET", ":pw", "example.org", "b@c", "TOKEN"})
            QVERIFY2(!err.contains(secret), err.constData());
        QCOMPARE(player.state(), QProcess::Running);
        player.terminate();
        QVERIFY(player.waitForFinished(30000));
        QCOMPARE(player.exitStatus(), QProcess::NormalExit);
        QCOMPARE(player.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPlayerWindow)
#include "tst_playerwindow.moc"
