/*
 * Builds a fixed-size window by hand and turns button clicks into FHIR requests about a Patient,
 * then shows the outcome in two text panes. A click passes through Guarded to its handler, which
 * gets a fresh client set up from the server, encoding and format controls, makes its call, and
 * writes the resource and the answer into the panes. The clients borrow one HTTP component held by
 * the window. The id box links the commands: create fills it, and read, update and delete take
 * their target from it. Construction must build the controls before it orders, widens or fills
 * them.
 */
#include "Unit1.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "mvfhir/mvFhir_stu3.h"

namespace mv {

TForm1* Form1 = nullptr;

const QStringList TForm1::ServerURLs = {
    "http://127.0.0.1:8080/fhir/",
    "https://hapi.fhir.org/baseDstu3/",
    "https://server.fire.ly/r3/",
};

// ---- TRadioGroup ----

TRadioGroup::TRadioGroup(const QString& ACaption, const QStringList& AItems, QWidget* AParent)
    : QGroupBox(ACaption, AParent) {
    const int columns = 2;
    for (int i = 0; i < AItems.size(); ++i) {
        auto* button = new QRadioButton(AItems[i], this);
        const int columnWidth = 57;
        // Fills rows from the left, two to a row: items 0 and 1 land at x 8 and 65 with y 15, and
        // a third would start the next row at x 8, y 32.
        button->setGeometry(8 + (i % columns) * columnWidth, 15 + (i / columns) * 17, columnWidth - 8, 17);
        FItems.append(button);
    }
}

int TRadioGroup::ItemIndex() const {
    for (int i = 0; i < FItems.size(); ++i)
        if (FItems[i]->isChecked()) return i;
    // No button is checked; NewClient then falls back to JSON, since it tests for index 1 alone.
    return -1;
}

void TRadioGroup::set_ItemIndex(int Value) {
    // An index outside the list leaves the current choice as it was, so -1 does not clear the
    // group.
    if (Value >= 0 && Value < FItems.size()) FItems[Value]->setChecked(true);
}

// ---- TForm1 ----

TForm1::TForm1(QWidget* AParent, TErrorBox AErrorBox) : QWidget(AParent), ErrorBox(std::move(AErrorBox)) {
    // Set before FormCreate runs, so an error raised while the window is still being built has
    // somewhere to go. The title is read when the box opens.
    if (!ErrorBox) ErrorBox = [this](const QString& AMessage) { QMessageBox::critical(this, windowTitle(), AMessage); };
    BuildControls();
    SetTabOrder();
    FitCaptions();
    Guarded(&TForm1::FormCreate);
}

void TForm1::BuildControls() {
    // The positions below are absolute and rely on this size: the tab control, for one, ends at x
    // 231 + 362 = 593 and y 104 + 150 = 254.
    setFixedSize(602, 267);
    // Tahoma 8 pt at 96 dpi; where Tahoma is missing the fallback keeps its pixel size.
    QFont font("Tahoma");
    font.setPixelSize(11);
    setFont(font);
    setAutoFillBackground(true);

    Label1 = new QLabel("Server", this);
    Label1->setGeometry(16, 24, 32, 13);
    cbServerList = new QComboBox(this);
    cbServerList->setEditable(true);
    cbServerList->setGeometry(72, 21, 273, 21);
    rgEncoding = new TRadioGroup("Encoding", {"JSON", "XML"}, this);
    rgEncoding->setGeometry(351, 8, 114, 36);
    rgEncoding->set_ItemIndex(0);
    cbFormatTag = new QCheckBox("Use _format tag", this);
    cbFormatTag->setGeometry(471, 23, 97, 17);
    cbFormatTag->setChecked(true);

    bCreatePatient = new QPushButton("Create Patient", this);
    bCreatePatient->setGeometry(16, 64, 97, 25);
    bReadPatient = new QPushButton("Read Patient", this);
    bReadPatient->setGeometry(119, 65, 106, 25);
    bUpdatePatient = new QPushButton("Update Patient", this);
    bUpdatePatient->setGeometry(231, 65, 106, 25);
    bDeletePatient = new QPushButton("Delete Patient", this);
    bDeletePatient->setGeometry(343, 64, 106, 25);
    bSearch = new QPushButton("Search Patient", this);
    bSearch->setGeometry(488, 64, 104, 25);

    GroupBox1 = new QGroupBox("Patient Info", this);
    GroupBox1->setGeometry(16, 96, 209, 158);
    Label4 = new QLabel("id", GroupBox1);
    Label4->setGeometry(24, 24, 8, 13);
    eId = new QLineEdit(GroupBox1);
    eId->setGeometry(72, 21, 121, 21);
    // Starts from the font the box inherited, so the size and family set on the window are kept
    // and the weight alone changes.
    QFont bold = eId->font();
    bold.setBold(true);
    eId->setFont(bold);
    Label2 = new QLabel("Family", GroupBox1);
    Label2->setGeometry(24, 53, 30, 13);
    eFamily = new QLineEdit("James", GroupBox1);
    eFamily->setGeometry(72, 46, 121, 21);
    Label3 = new QLabel("Given", GroupBox1);
    Label3->setGeometry(24, 75, 27, 13);
    eGiven = new QLineEdit("John", GroupBox1);
    eGiven->setGeometry(72, 72, 121, 21);

    PageControl1 = new QTabWidget(this);
    PageControl1->setGeometry(231, 104, 362, 150);
    // Made without a parent; addTab below hands the pages to the tab control, which then owns
    // them.
    tsRequest = new QWidget();
    mLog = new QPlainTextEdit(tsRequest);
    tsResponse = new QWidget();
    mResponse = new QPlainTextEdit(tsResponse);
    for (auto [tab, memo] : {std::pair{tsRequest, mLog}, std::pair{tsResponse, mResponse}}) {
        auto* layout = new QVBoxLayout(tab);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(memo);
        memo->setLineWrapMode(QPlainTextEdit::NoWrap);
        memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }
    PageControl1->addTab(tsRequest, "Request");
    PageControl1->addTab(tsResponse, "Response");
    PageControl1->setCurrentIndex(0);

    // Labels size themselves to their captions, as the window platform's labels do.
    for (QLabel* label : {Label1, Label2, Label3, Label4}) label->adjustSize();

    connect(bCreatePatient, &QPushButton::clicked, this, [this] { Guarded(&TForm1::bCreatePatientClick); });
    connect(bReadPatient, &QPushButton::clicked, this, [this] { Guarded(&TForm1::bReadPatientClick); });
    connect(bUpdatePatient, &QPushButton::clicked, this, [this] { Guarded(&TForm1::bUpdatePatientClick); });
    connect(bDeletePatient, &QPushButton::clicked, this, [this] { Guarded(&TForm1::bDeletePatientClick); });
    connect(bSearch, &QPushButton::clicked, this, [this] { Guarded(&TForm1::bSearchClick); });
}

void TForm1::FitCaptions() {
    // The geometry is kept; a caption the platform's font makes wider than its
    // control widens the control instead of being cut.
    for (QWidget* control : findChildren<QWidget*>()) {
        if (!qobject_cast<QLabel*>(control) && !qobject_cast<QAbstractButton*>(control)) continue;
        const int needed = control->sizeHint().width();
        if (needed > control->width()) control->resize(needed, control->height());
    }
}

void TForm1::SetTabOrder() {
    // The window's own controls by their tab positions 0..9, then the group box's.
    QWidget* order[] = {cbServerList, bCreatePatient, bUpdatePatient, GroupBox1, PageControl1,
                        bReadPatient, bDeletePatient, bSearch, rgEncoding->Item(0), cbFormatTag};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
    setTabOrder(eId, eFamily);
    setTabOrder(eFamily, eGiven);
}

void TForm1::Guarded(void (TForm1::*AHandler)()) {
    // Exceptions never cross Qt's event loop.
    try {
        (this->*AHandler)();
    } catch (const std::exception& e) {
        // A throw ends the handler at that point, so the panes keep whatever it had written by
        // then.
        ErrorBox(QString::fromUtf8(e.what()));
    }
}

void TForm1::FormCreate() {
    setWindowTitle("Morvane Software - FHIR STU3 Demo Application");
    cbServerList->clear();
    cbServerList->addItems(ServerURLs);
    cbServerList->setCurrentIndex(0);
    // Comes last so that the title and server list are in place even if loading throws.
    GlobalFHIRLibrary()->LoadFromFile("MVFRSTU3.MVL");
}

std::unique_ptr<TmvFHIRClient> TForm1::NewClient() {
    // The selected entry, or the text typed over it.
    auto client = std::make_unique<TmvFHIRClient>(cbServerList->currentText().trimmed().toStdString());
    // The client borrows this member, which outlives it because handlers keep their client in a
    // local variable.
    client->set_IndyHttp(&IdHTTP1);
    client->set_EncodingFormat(rgEncoding->ItemIndex() == 1 ? ffmtXML : ffmtJSON);
    client->set_UseFormatParam(cbFormatTag->isChecked());
    return client;
}

std::string TForm1::Shown(const TMVFHIRObject& AObject, const TmvFHIRClient& AClient) const {
    // Follows the client's own setting, not the radio buttons, so the text matches the format the
    // client was given.
    return AClient.EncodingFormat() == ffmtXML ? AObject.AsXML() : AObject.AsJSON();
}

void TForm1::AddLine(QPlainTextEdit* APane, const std::string& AText) {
    APane->appendPlainText(QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size())));
}

void TForm1::AddResponseBlock(const TmvFHIRClient& AClient) {
    // The client holds the latest answer, so call this after a request and before the next one on
    // the same client.
    AddLine(mResponse, "ResponseCode: " + std::to_string(AClient.LastResponseCode()));
    AddLine(mResponse, "---");
    AddLine(mResponse, AClient.LastResponseText());
}

void TForm1::bCreatePatientClick() {
    auto client = NewClient();
    TPatient patient;
    patient.set_active(true);
    auto narrative = std::make_unique<TNarrative>();
    narrative->set_status("generated");
    patient.set_text(std::move(narrative));
    patient.identifier().Add();
    // Index 0 is the entry just added, because the Patient is new and its list was empty.
    patient.identifier().GetItem(0)->set_system("urn:system");
    patient.identifier().GetItem(0)->set_value("12345aaa");
    patient.name_().Add();
    THumanName* name = patient.name_().GetItem(0);
    name->set_family(eFamily->text().toStdString());
    name->given().SetItem(0, eGiven->text().toStdString());
    mLog->clear();
    // Logged before sending, so the resource can be seen even when the request throws.
    AddLine(mLog, Shown(patient, *client));
    const std::string id = client->CreateResource(patient);
    // An error status gives an empty id, which empties the box too.
    eId->setText(QString::fromStdString(id));
    mResponse->clear();
    AddResponseBlock(*client);
}

void TForm1::bReadPatientClick() {
    auto client = NewClient();
    std::unique_ptr<TMVFHIRObject> read = client->ReadResource("Patient", eId->text().toStdString());
    mLog->clear();
    // The cast gives null both for a missing result and for a resource of another type. The
    // pointer borrows from read, which must stay alive while it is used.
    auto* patient = dynamic_cast<TPatient*>(read.get());
    if (!patient) {
        AddLine(mLog, "No patient was read.");
    } else {
        AddLine(mLog, Shown(*patient, *client));
        // A Patient without a name leaves the name boxes unchanged.
        if (THumanName* name = patient->name_().GetItem(0)) {
            eFamily->setText(QString::fromStdString(name->family()));
            eGiven->setText(QString::fromStdString(name->given().GetItem(0)));
        }
    }
    mResponse->clear();
    AddResponseBlock(*client);
}

void TForm1::bUpdatePatientClick() {
    auto client = NewClient();
    // Changing the stored Patient rather than building a new one carries over the fields this form
    // does not show.
    std::unique_ptr<TMVFHIRObject> read = client->ReadResource("Patient", eId->text().toStdString());
    mResponse->clear();
    AddLine(mResponse, "Read Patient Info");
    // Shown before the update because that request replaces the last answer.
    AddResponseBlock(*client);
    mLog->clear();
    auto* patient = dynamic_cast<TPatient*>(read.get());
    if (!patient) {
        AddLine(mLog, "No patient was read.");
        // Stops before anything is sent for update; the response pane already tells how the read
        // went.
        return;
    }
    AddLine(mLog, Shown(*patient, *client));
    THumanName* name = patient->name_().GetItem(0);
    if (!name) name = patient->name_().Add();
    name->set_family(eFamily->text().toStdString());
    name->given().SetItem(0, eGiven->text().toStdString());
    client->UpdateResource(*patient);
    AddLine(mLog, " --- update---");
    AddLine(mLog, Shown(*patient, *client));
    AddLine(mResponse, " --- update---");
    AddResponseBlock(*client);
}

void TForm1::bDeletePatientClick() {
    auto client = NewClient();
    client->DeleteResource("Patient", eId->text().toStdString());
    mLog->clear();
    AddLine(mLog, "DeleteResource");
    mResponse->clear();
    AddResponseBlock(*client);
}

void TForm1::bSearchClick() {
    auto client = NewClient();
    std::unique_ptr<TMVFHIRObject> found = client->Search("Patient", TStringArray{"family=James"});
    mLog->clear();
    AddLine(mLog, "--- id(s)---");
    if (auto* bundle = dynamic_cast<TBundle*>(found.get())) {
        // Entries without a resource add no line, and an empty Bundle leaves just the heading.
        for (int i = 0; i < bundle->entry().Count(); ++i)
            if (TResource* resource = bundle->entry().GetItem(i)->resource()) AddLine(mLog, resource->id());
    } else {
        AddLine(mLog, "No Bundle was returned.");
    }
    mResponse->clear();
    AddResponseBlock(*client);
}

}  // namespace mv
