#pragma once
// The about box: the program's picture, name and version, and "Ok". It is
// released when closed, so that opening it again and again keeps nothing.
#include <QDialog>
#include <QString>

class QFrame;
class QLabel;
class QPushButton;

class TAboutBox : public QDialog {
    Q_OBJECT

  public:
    // The version line is read from `executable`; empty means the running
    // program.
    explicit TAboutBox(QWidget* owner, const QString& executable = {});

    QFrame* Panel1;
    QLabel* ProgramIcon;
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* Button1;

  public slots:
    void FormShow();
    void Button1Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QString executable_;
};
