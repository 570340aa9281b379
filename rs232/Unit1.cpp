#include "Unit1.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace rs232 {

namespace {

const panel::WindowSettings Settings{QStringLiteral("Taravox 0-50 GHz RS232"), QPoint(327, 202)};

// Qt flips a checkable item's mark as it is chosen, before any handler runs.
// Here the marks are the program's state and only the handlers set them, so
// the flip is taken back first: "ARRET" while stopped then changes nothing,
// and a handler reads the state as it was when the user chose the item.
QAction *addItem(QMenu *menu, const QString &name, const QString &text)
{
    QAction *action = menu->addAction(text);
    action->setObjectName(name);
    action->setCheckable(true);
    QObject::connect(action, &QAction::triggered, action, [action](bool checked) { action->setChecked(!checked); });
    return action;
}

}  // namespace

TForm1::TForm1(QWidget *parent) : panel::FrontPanel(Settings, parent), link_(new SerialLink(this))
{
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    port1 = MainMenu1->addMenu(QStringLiteral("PORT"));
    port1->setObjectName(QStringLiteral("port1"));
    com11 = addItem(port1, QStringLiteral("com11"), QStringLiteral("Com1"));
    com21 = addItem(port1, QStringLiteral("com21"), QStringLiteral("Com2"));
    MARCHE1 = MainMenu1->addMenu(QStringLiteral("M/A"));
    MARCHE1->setObjectName(QStringLiteral("MARCHE1"));
    MARCHE2 = addItem(MARCHE1, QStringLiteral("MARCHE2"), QStringLiteral("MARCHE"));
    ARRET1 = addItem(MARCHE1, QStringLiteral("ARRET1"), QStringLiteral("ARRET"));
    connect(com11, &QAction::triggered, this, &TForm1::com11Click);
    connect(com21, &QAction::triggered, this, &TForm1::com21Click);
    connect(MARCHE2, &QAction::triggered, this, &TForm1::MARCHE2Click);
    connect(ARRET1, &QAction::triggered, this, &TForm1::ARRET1Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate()
{
    PortName = QStringLiteral("COM1:");
    com11->setChecked(true);
    com21->setChecked(false);
    BlinkPhase = true;
    MARCHE2->setChecked(false);
    ARRET1->setChecked(true);
    loadBanner();
    closeLink();   // the port waits for a port choice or MARCHE
}

void TForm1::FormClose()
{
    link_->lowerLines();
    // A port opened by a port choice while stopped goes with the process.
    if (running())
        closeLink();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

void TForm1::Timer1Timer()
{
    if (running()) {
        drawActivityLight(nextActiveColour());
        recevoirClick();
    } else {
        drawActivityLight(panel::LightRed);
        writeFrequencyLabel(panel::IdleFrequencyText);
        writeGateLabel(panel::NotDefinedText);
    }
}

void TForm1::com11Click()
{
    choosePort(QStringLiteral("COM1:"), com11, com21);
}

void TForm1::com21Click()
{
    choosePort(QStringLiteral("COM2:"), com21, com11);
}

void TForm1::MARCHE2Click()
{
    MARCHE2->setChecked(true);
    ARRET1->setChecked(false);
    closeLink();
    LiaisonCreate();
}

void TForm1::ARRET1Click()
{
    if (!running())
        return;
    MARCHE2->setChecked(false);
    ARRET1->setChecked(true);
    closeLink();
}

void TForm1::LiaisonCreate()
{
    link_->open(SerialLink::devicePath(PortName));
}

void TForm1::recevoirClick()
{
    if (const auto record = link_->poll()) {
        const measure::ReadingTexts texts = measure::readingTexts(*record, measure::SerialCorrectionDivisor);
        writeGateLabel(QString::fromStdString(texts.gate));
        writeFrequencyLabel(QString::fromStdString(texts.frequency));
    } else {
        writeFrequencyLabel(panel::IdleFrequencyText);
        writeGateLabel(panel::NotConnectedText);
    }
}

bool TForm1::running() const
{
    return MARCHE2->isChecked();
}

void TForm1::choosePort(const QString &portName, QAction *chosen, QAction *other)
{
    // Takes effect at once, running or not: the next poll uses the new port.
    PortName = portName;
    chosen->setChecked(true);
    other->setChecked(false);
    closeLink();
    LiaisonCreate();
}

void TForm1::closeLink()
{
    link_->close();
}

}  // namespace rs232
