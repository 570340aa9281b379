// taravox_plot on made-up recordings at one reading a second, noisy and
// drifting, with a pause and hours of failed polls: an hour, a day and a
// week (604 800 rows). Each is drawn as a PNG and as an SVG, and compressed
// with gzip -1 as the reference: one linear pass over the same bytes, in the
// same run, in turns with the drawings. Wall time and peak RSS (wait4) of
// each, the median of --runs, and the SVG's size. Then a year of readings
// (31 536 000 rows) as one file and as a file for each day, and a month of
// the daily files, each beside gzip -1 of the same files, --year-runs times
// (the year's files take 3 GiB of scratch; --no-year leaves them out). Last,
// what the reader does at the end of a week's run: hand its samples to
// taravox_plot (found beside this program, as beside the reader) and wait
// for the PNG.
//
//   taravox_bench_plot taravox_plot=PLOT [--runs N] [--year-runs N] [--no-year] [--scratch DIR]
#include "plot_request.h"
#include "synthetic_recording.h"

#include <QCoreApplication>
#include <QDateTime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Cost {
    double seconds = 0;
    double peakMiB = 0;
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "taravox_bench_plot: %s\n", what.c_str());
    std::exit(1);
}

double nowS()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One command to its end, its standard output into `out`.
Cost timed(const std::vector<std::string> &command, const std::string &out)
{
    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const double start = nowS();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(input, STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = nowS() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(command[0] + " failed");
    return {seconds, double(usage.ru_maxrss) / 1024};
}

double fileMiB(const std::string &path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? double(s.st_size) / (1 << 20) : 0;
}

struct Length {
    const char *name;
    qint64 rows;
    double goalSeconds;   // 0: reported only
};

// A week's noise and gaps at any length: a pause of a 28th of the run (six
// hours of a week) on top of the rows, and the counter away for a 50th.
synthetic::Recording recording(qint64 rows)
{
    synthetic::Recording r;
    r.polls = rows * 28 / 27;
    r.driftHz = 4000;
    r.noiseHz = 500;
    r.failEvery = 997;
    r.pause = synthetic::Stretch{0.30, 0.30 + 1.0 / 28};
    r.failing = synthetic::Stretch{0.60, 0.62};
    return r;
}

qint64 writeRecording(const std::string &path, qint64 rows)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        fail("cannot write " + path);
    qint64 lines = -1;   // the header is not a row
    synthetic::writeRows(recording(rows), rows::RowFormat::Csv, [&](const QByteArray &chunk) {
        std::fwrite(chunk.constData(), 1, std::size_t(chunk.size()), f);
        lines += chunk.count('\n');
    });
    std::fclose(f);
    return lines;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string fmt(const char *format, double a, double b = 0, double c = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string grouped(qint64 n)
{
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ' ';
        text += digits[i];
    }
    return text;
}

void row(const std::string &figure, const std::string &measured, const std::string &reference,
         const std::string &comparison, const std::string &goal, const std::string &verdict)
{
    std::printf("| %s | %s | %s | %s | %s | %s |\n", figure.c_str(), measured.c_str(), reference.c_str(),
                comparison.c_str(), goal.c_str(), verdict.c_str());
}

// A year of readings at one a second from 2026-01-01, as the reader writes
// them: drifting and noisy, a failed poll in 997 and the counter away for a
// week in August. Written once as one file and, cut at each midnight (UTC),
// as a file for each day with its own header.
struct YearFiles {
    std::string one;
    std::vector<std::string> days;
    qint64 rows = 0;
};

YearFiles writeYear(const std::string &scratch)
{
    synthetic::Recording r;
    r.start = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    r.polls = 365 * 86400;
    r.driftHz = 4000;
    r.noiseHz = 500;
    r.failEvery = 997;
    r.failing = synthetic::Stretch{0.60, 0.62};
    YearFiles files;
    files.one = scratch + "/plot-year.csv";
    ::mkdir((scratch + "/plot-year").c_str(), 0700);
    std::FILE *one = std::fopen(files.one.c_str(), "w");
    std::FILE *day = nullptr;
    if (!one)
        fail("cannot write " + files.one);
    const QByteArray header = rows::header(rows::RowFormat::Csv);
    QByteArray date;
    synthetic::writeRows(r, rows::RowFormat::Csv, [&](const QByteArray &chunk) {
        std::fwrite(chunk.constData(), 1, std::size_t(chunk.size()), one);
        for (qsizetype at = chunk.startsWith(header) ? header.size() : 0; at < chunk.size();) {
            const qsizetype end = chunk.indexOf('\n', at) + 1;
            if (chunk.mid(at, 10) != date) {
                date = chunk.mid(at, 10);
                if (day)
                    std::fclose(day);
                files.days.push_back(scratch + "/plot-year/day-" + date.toStdString() + ".csv");
                day = std::fopen(files.days.back().c_str(), "w");
                if (!day)
                    fail("cannot write " + files.days.back());
                std::fwrite(header.constData(), 1, std::size_t(header.size()), day);
            }
            std::fwrite(chunk.constData() + at, 1, std::size_t(end - at), day);
            ++files.rows;
            at = end;
        }
    });
    std::fclose(one);
    if (day)
        std::fclose(day);
    return files;
}

double filesMiB(const std::vector<std::string> &files)
{
    double mib = 0;
    for (const std::string &f : files)
        mib += fileMiB(f);
    return mib;
}

// taravox_plot on the files beside gzip -1 of them, in turns: the medians.
struct Beside {
    Cost plot, gzip;
};

Beside drawBeside(const std::string &plot, const std::vector<std::string> &files, const std::string &png, int runs)
{
    std::vector<double> plotS, plotMiB, gzipS, gzipMiB;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> gzip{"gzip", "-1", "-c"}, draw{plot, "-o", png};
        gzip.insert(gzip.end(), files.begin(), files.end());
        draw.insert(draw.end(), files.begin(), files.end());
        const Cost g = timed(gzip, "/dev/null"), p = timed(draw, "/dev/null");
        gzipS.push_back(g.seconds);
        gzipMiB.push_back(g.peakMiB);
        plotS.push_back(p.seconds);
        plotMiB.push_back(p.peakMiB);
    }
    return {{median(plotS), median(plotMiB)}, {median(gzipS), median(gzipMiB)}};
}

void yearRows(const std::string &plot, const std::string &scratch, int runs)
{
    const double start = nowS();
    const YearFiles year = writeYear(scratch);
    std::fprintf(stderr, "taravox_plot: a year: %lld rows, %.1f MiB of CSV in one file and in %zu daily files, "
                         "written in %.0f s\n",
                 year.rows, fileMiB(year.one), year.days.size(), nowS() - start);
    const std::vector<std::string> month(year.days.begin(), year.days.begin() + std::min<std::size_t>(31, year.days.size()));
    const struct {
        std::string name;
        std::vector<std::string> files;
        bool goal;
    } forms[] = {
        {"a year of 1 s readings in one file (" + grouped(year.rows) + " rows, " + fmt("%.0f MiB CSV)", fileMiB(year.one)),
         {year.one}, true},
        {"a year of 1 s readings in " + std::to_string(year.days.size()) + " daily files (" +
             fmt("%.0f MiB CSV)", filesMiB(year.days)),
         year.days, true},
        {"a month of daily files, day*.csv (" + std::to_string(month.size()) + " files, " +
             fmt("%.0f MiB CSV)", filesMiB(month)),
         month, false},
    };
    for (const auto &form : forms) {
        const Beside b = drawBeside(plot, form.files, scratch + "/plot-year.png", runs);
        const double ratio = b.plot.seconds / b.gzip.seconds;
        std::fprintf(stderr, "taravox_plot: %s as png: %.2f s, peak RSS %.1f MiB (gzip -1: %.2f s, %.1f MiB)\n",
                     form.name.c_str(), b.plot.seconds, b.plot.peakMiB, b.gzip.seconds, b.gzip.peakMiB);
        row("taravox_plot: " + form.name + ", PNG", fmt("%.1f s, peak RSS %.1f MiB", b.plot.seconds, b.plot.peakMiB),
            fmt("gzip -1 of the same files: %.1f s", b.gzip.seconds), fmt("%.2f× the time", ratio),
            form.goal ? std::string("≤ 8× gzip -1 and ≤ 128 MiB") : std::string("report"),
            form.goal ? (ratio <= 8 && b.plot.peakMiB <= 128 ? "met" : "missed") : "reported");
    }
    for (const std::string &f : year.days)
        ::unlink(f.c_str());
    ::rmdir((scratch + "/plot-year").c_str());
    ::unlink(year.one.c_str());
}

}  // namespace

// The week's rows as the reader keeps them: read back with the plot's own parser.
rows::PlotSamples samplesOf(qint64 rows)
{
    rows::PlotSamples samples;
    rows::RowParser parser;
    synthetic::writeRows(recording(rows), rows::RowFormat::Csv, [&](const QByteArray &chunk) {
        for (const QByteArray &line : chunk.split('\n')) {
            rows::PlotSample sample;
            if (parser.parse(line, sample) == rows::RowParser::Line::Row)
                samples.add(sample);
        }
    });
    return samples;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::string plot, scratch = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    int runs = 5, yearRuns = 1;
    bool year = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--year-runs" && i + 1 < argc)
            yearRuns = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-year")
            year = false;
        else if (a == "--scratch" && i + 1 < argc)
            scratch = argv[++i];
        else if (a.rfind("taravox_plot=", 0) == 0)
            plot = a.substr(std::strlen("taravox_plot="));
        else
            fail("unknown argument " + a);
    }
    if (plot.empty())
        fail("usage: taravox_bench_plot taravox_plot=PLOT [--runs N] [--year-runs N] [--no-year] [--scratch DIR]");

    const Length lengths[] = {{"an hour", 3600, 0}, {"a day", 86400, 0.4}, {"a week", 604800, 2.0}};
    std::map<std::string, qint64> rows;
    for (const Length &l : lengths) {
        rows[l.name] = writeRecording(scratch + "/plot-" + std::to_string(l.rows) + ".csv", l.rows);
        std::fprintf(stderr, "taravox_plot: %s: %lld rows, %.1f MiB of CSV\n", l.name, rows[l.name],
                     fileMiB(scratch + "/plot-" + std::to_string(l.rows) + ".csv"));
    }

    // In turns, so that the machine's load falls on all alike.
    const char *kinds[] = {"gzip", "png", "svg"};
    std::map<std::string, std::vector<double>> seconds, peak;
    for (int r = 0; r < runs; ++r) {
        for (const Length &l : lengths) {
            const std::string csv = scratch + "/plot-" + std::to_string(l.rows) + ".csv";
            for (const std::string kind : kinds) {
                const std::string key = std::string(l.name) + " " + kind;
                const Cost c = kind == "gzip"
                                   ? timed({"gzip", "-1", "-c", csv}, scratch + "/plot.gz")
                                   : timed({plot, "-o", scratch + "/plot-" + std::to_string(l.rows) + "." + kind, csv},
                                             "/dev/null");
                seconds[key].push_back(c.seconds);
                peak[key].push_back(c.peakMiB);
            }
        }
    }

    for (const Length &l : lengths) {
        const std::string csv = scratch + "/plot-" + std::to_string(l.rows) + ".csv";
        const double gzipS = median(seconds[std::string(l.name) + " gzip"]);
        for (const std::string kind : {"png", "svg"}) {
            const std::string key = std::string(l.name) + " " + kind;
            const double s = median(seconds[key]), mib = median(peak[key]);
            std::fprintf(stderr, "taravox_plot: %s as %s: %.3f s, peak RSS %.1f MiB (gzip -1: %.3f s, %.1f MiB)\n",
                         l.name, kind.c_str(), s, mib, gzipS, median(peak[std::string(l.name) + " gzip"]));
            const bool met = s <= l.goalSeconds && mib <= 64;
            row("taravox_plot: " + std::string(l.name) + " of 1 s readings (" + grouped(rows[l.name]) + " rows, " +
                    fmt("%.1f MiB CSV), ", fileMiB(csv)) + (kind == "png" ? "PNG" : "SVG"),
                fmt("%.2f s, peak RSS %.1f MiB", s, mib), fmt("gzip -1 of the file: %.2f s", gzipS),
                fmt("%.2f× the time", s / gzipS),
                l.goalSeconds ? fmt("≤ %.1f s and ≤ 64 MiB", l.goalSeconds) : std::string("report"),
                l.goalSeconds ? (met ? "met" : "missed") : "reported");
        }
    }
    // How the cost grows: seven times the rows from a day to a week.
    for (const std::string kind : {"png", "svg"}) {
        const auto s = [&](const char *length) { return median(seconds[std::string(length) + " " + kind]); };
        const auto g = [&](const char *length) { return median(seconds[std::string(length) + " gzip"]); };
        const double growth = s("a week") / s("a day");
        row("taravox_plot: growth with the rows, " + std::string(kind == "png" ? "PNG" : "SVG"),
            fmt("hour %.2f s, day %.2f s, week %.2f s", s("an hour"), s("a day"), s("a week")),
            fmt("gzip -1: hour %.2f s, day %.2f s, week %.2f s", g("an hour"), g("a day"), g("a week")),
            fmt("day → week (7× the rows): %.1f× the time, gzip %.1f×", growth, g("a week") / g("a day")),
            "at most linear (≤ 7×)", growth <= 7 ? "met" : "missed");
    }
    const auto svgKiB = [&](qint64 n) { return fileMiB(scratch + "/plot-" + std::to_string(n) + ".svg") * 1024; };
    row("taravox_plot: SVG size", fmt("hour %.0f KiB, day %.0f KiB, week %.0f KiB", svgKiB(3600), svgKiB(86400),
                                      svgKiB(604800)),
        "—", fmt("day → week (7× the rows): %.2f×", svgKiB(604800) / svgKiB(86400)), "does not grow with the rows",
        svgKiB(604800) <= 1.25 * svgKiB(86400) ? "met" : "missed");

    if (year)
        yearRows(plot, scratch, yearRuns);

    const rows::PlotSamples week = samplesOf(604800);
    std::vector<double> handOver;
    for (int r = 0; r < runs; ++r) {
        QString error;
        const double start = nowS();
        if (!recorder::requestPlot(QString::fromStdString(scratch + "/plot-reader.png"), QStringLiteral("Taravox counter, USB"),
                                 week, recorder::RunEnd::ByItself, error))
            fail("the reader's plot failed: " + error.toStdString());
        handOver.push_back(nowS() - start);
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const double fromFile = median(seconds["a week png"]);
    row("taravox_read: the end of a week's run with --plot: " + grouped(qint64(week.size())) +
            " samples handed to taravox_plot, PNG drawn",
        fmt("%.2f s", median(handOver)), fmt("taravox_plot on the week's CSV file: %.2f s", fromFile),
        fmt("%.2f× the time", median(handOver) / fromFile), "≤ 2 s", median(handOver) <= 2 ? "met" : "missed");
    std::fprintf(stderr, "taravox_read: a week's plot at the end of a run: %.3f s; largest child's peak RSS %.1f MiB\n",
                 median(handOver), double(children.ru_maxrss) / 1024);
    return 0;
}
