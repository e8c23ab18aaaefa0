// The demo's main window: create, read, update, delete and search Patients
// on a chosen FHIR STU3 server, showing the request and the response.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <memory>

#include "mvfhir/mvFHIRClient.h"
#include "mvfhir/mvHttp.h"

namespace mv {

class TmvFHIRClient;

// Two radio buttons in a captioned box, read and set by item index.
class TRadioGroup : public QGroupBox {
public:
    TRadioGroup(const QString& ACaption, const QStringList& AItems, QWidget* AParent);
    int ItemIndex() const;
    void set_ItemIndex(int Value);
    QRadioButton* Item(int AIndex) const { return FItems.at(AIndex); }

private:
    QList<QRadioButton*> FItems;
};

class TForm1 : public QWidget {
public:
    // The base URLs the server list offers; the first is the local server
    // that scripts/demo.sh starts.
    static const QStringList ServerURLs;

    using TErrorBox = std::function<void(const QString&)>;

    // AErrorBox shows an error that escaped a handler (FormCreate included);
    // the standard error box when none is given.
    explicit TForm1(QWidget* AParent = nullptr, TErrorBox AErrorBox = {});

    TErrorBox ErrorBox;

    void FormCreate();
    void bCreatePatientClick();
    void bReadPatientClick();
    void bUpdatePatientClick();
    void bDeletePatientClick();
    void bSearchClick();

    QLabel* Label1;
    QComboBox* cbServerList;
    TRadioGroup* rgEncoding;
    QCheckBox* cbFormatTag;
    QPushButton* bCreatePatient;
    QPushButton* bReadPatient;
    QPushButton* bUpdatePatient;
    QPushButton* bDeletePatient;
    QPushButton* bSearch;
    QGroupBox* GroupBox1;
    QLabel* Label4;
    QLineEdit* eId;
    QLabel* Label2;
    QLineEdit* eFamily;
    QLabel* Label3;
    QLineEdit* eGiven;
    QTabWidget* PageControl1;
    QWidget* tsRequest;
    QPlainTextEdit* mLog;
    QWidget* tsResponse;
    QPlainTextEdit* mResponse;
    // The window's HTTP component, lent to every command's client.
    TMVHttp IdHTTP1;

private:
    void BuildControls();
    void SetTabOrder();
    void FitCaptions();
    // Runs a handler; an error that escapes it goes to ErrorBox.
    void Guarded(void (TForm1::*AHandler)());
    std::unique_ptr<TmvFHIRClient> NewClient();
    std::string Shown(const TMVFHIRObject& AObject, const TmvFHIRClient& AClient) const;
    void AddResponseBlock(const TmvFHIRClient& AClient);
    static void AddLine(QPlainTextEdit* APane, const std::string& AText);
};

// The one main window, made by main().
extern TForm1* Form1;

}  // namespace mv
