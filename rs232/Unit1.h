// The serial read-out's window: the port and run/stop menu, the one-second
// tick and the poll's readings.
#pragma once

#include "front_panel.h"
#include "serial_link.h"

class QAction;
class QMenu;
class QMenuBar;

namespace rs232 {

class TForm1 : public panel::FrontPanel {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The check marks are the program's state: which port is chosen, and
    // running (MARCHE2) or stopped (ARRET1). Nothing else records it.
    QMenuBar *MainMenu1 = nullptr;
    QMenu *port1 = nullptr;
    QAction *com11 = nullptr;
    QAction *com21 = nullptr;
    QMenu *MARCHE1 = nullptr;
    QAction *MARCHE2 = nullptr;
    QAction *ARRET1 = nullptr;

    QString PortName;   // "COM1:" or "COM2:"

    SerialLink &link() const { return *link_; }

public Q_SLOTS:
    void FormCreate();
    void FormClose();
    void Timer1Timer();
    void com11Click();
    void com21Click();
    void MARCHE2Click();
    void ARRET1Click();
    void LiaisonCreate();
    void recevoirClick();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool running() const;
    void choosePort(const QString &portName, QAction *chosen, QAction *other);
    void closeLink();

    SerialLink *link_ = nullptr;
};

}  // namespace rs232
