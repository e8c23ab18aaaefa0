// The demo window on Qt's offscreen platform, against the local HAPI server
// and a recording stub.
#include <QtTest/QtTest>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Unit1.h"
#include "mvfhir/mvFhir_stu3.h"

using namespace mv;

namespace {

// The first line of the url file in the state directory is the address. If the file is missing the
// stream fails and the string stays empty, which the caller takes to mean that no server is
// running.
std::string ServerURL() {
    std::ifstream file(std::string(MV_SERVER_STATE_DIR) + "/url");
    std::string url;
    std::getline(file, url);
    return url;
}

// An empty pane gives a list of one empty string, so taking element 0 of the result is valid even
// then.
QStringList Lines(QPlainTextEdit* APane) { return APane->toPlainText().split('\n'); }

}  // namespace

// Qt Test runs the private slots in the order they are declared, except the one ending in _data,
// which supplies rows. Each test builds its own TForm1, so what they share is the process: its
// current directory and the global definitions registry.
class DemoWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The form is built while the current directory is an empty one, so the definitions lookup
    // fails inside the constructor. The single error must reach the callback, and the caption and
    // server list must be filled in all the same.
    void startedWithoutDefinitionsReportsAndStillSetsUp() {
        const auto original = std::filesystem::current_path();
        const auto empty = std::filesystem::temp_directory_path() / "mvfhir_gui_empty";
        std::filesystem::create_directories(empty);
        std::filesystem::current_path(empty);
        QStringList errors;
        TForm1 form(nullptr, [&](const QString& message) { errors << message; });
        // Restored before the first check, because a failing QCOMPARE returns from the function
        // and would leave the later tests in the empty directory.
        std::filesystem::current_path(original);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors[0].contains("MVFRSTU3.MVL"));
        QCOMPARE(form.windowTitle(), QString("Morvane Software - FHIR STU3 Demo Application"));
        QCOMPARE(form.cbServerList->count(), 3);
        QCOMPARE(form.cbServerList->currentIndex(), 0);
    }

    // Other tests build on these defaults: the server commands expect James and John back, and
    // they replace entry 0 of the list because it is the selected one.
    void startUpState() {
        QStringList errors;
        TForm1 form(nullptr, [&](const QString& message) { errors << message; });
        QVERIFY(errors.isEmpty());
        QCOMPARE(form.windowTitle(), QString("Morvane Software - FHIR STU3 Demo Application"));
        QCOMPARE(form.cbServerList->count(), 3);
        QCOMPARE(form.cbServerList->currentText(), QString("http://127.0.0.1:8080/fhir/"));
        QCOMPARE(form.rgEncoding->ItemIndex(), 0);
        QVERIFY(form.cbFormatTag->isChecked());
        QCOMPARE(form.eFamily->text(), QString("James"));
        QCOMPARE(form.eGiven->text(), QString("John"));
        QVERIFY(form.eId->text().isEmpty());
        QVERIFY(form.eId->font().bold());
        QCOMPARE(form.PageControl1->currentWidget(), form.tsRequest);
        QCOMPARE(form.PageControl1->tabText(1), QString("Response"));
        QCOMPARE(form.size(), QSize(602, 267));
        // QRect takes left, top, width and height relative to the parent, so this button runs from
        // 488 to 592.
        QCOMPARE(form.bSearch->geometry(), QRect(488, 64, 104, 25));
        QCOMPARE(form.eGiven->geometry(), QRect(72, 72, 121, 21));
        QVERIFY(GlobalFHIRLibrary()->GetType("Patient", fverSTU3, "") != nullptr);
    }

    // The row's number is used directly as the index in the encoding group: 0 selects JSON and 1
    // selects XML.
    void commandsAgainstTheServer_data() {
        QTest::addColumn<int>("encoding");
        QTest::newRow("JSON") << 0;
        QTest::newRow("XML") << 1;
    }

    // One patient is created, read, updated, found, deleted and read again. The steps cannot be
    // reordered, since each works on the id that the create left in eId and on the state the step
    // before it left on the server.
    void commandsAgainstTheServer() {
        QFETCH(int, encoding);
        QStringList errors;
        TForm1 form(nullptr, [&](const QString& message) { errors << message; });
        QVERIFY2(!ServerURL().empty(), "the test server is not running");
        form.cbServerList->setItemText(0, QString::fromStdString(ServerURL()));
        form.rgEncoding->set_ItemIndex(encoding);

        QTest::mouseClick(form.bCreatePatient, Qt::LeftButton);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        const QString id = form.eId->text();
        QVERIFY(!id.isEmpty());
        // Just the first three lines are compared, as the headers after them vary from one answer
        // to the next.
        QCOMPARE(Lines(form.mResponse).mid(0, 3), (QStringList{"ResponseCode: 201", "---", "HTTP/1.1 201 Created"}));
        QVERIFY(form.mLog->toPlainText().contains(encoding == 1 ? "<Patient xmlns" : "\"resourceType\" : \"Patient\""));

        // Other names are put in first, so James and John can come back only from the server and
        // not from text left in the fields.
        form.eFamily->setText("x");
        form.eGiven->setText("y");
        QTest::mouseClick(form.bReadPatient, Qt::LeftButton);
        QCOMPARE(form.eFamily->text(), QString("James"));
        QCOMPARE(form.eGiven->text(), QString("John"));
        QCOMPARE(Lines(form.mResponse)[0], QString("ResponseCode: 200"));

        form.eFamily->setText("Jamesupdated");
        QTest::mouseClick(form.bUpdatePatient, Qt::LeftButton);
        QStringList response = Lines(form.mResponse);
        // An update reads the patient first, so the pane holds the read's answer, a marker line
        // and then the update's own answer.
        QCOMPARE(response[0], QString("Read Patient Info"));
        QCOMPARE(response[1], QString("ResponseCode: 200"));
        QVERIFY(response.contains(" --- update---"));
        QCOMPARE(response[response.indexOf(" --- update---") + 1], QString("ResponseCode: 200"));
        QVERIFY(Lines(form.mLog).contains(" --- update---"));
        // A second client reads the patient back, so the check does not rest on what the window
        // shows. The transport is declared first and therefore outlives the client that is given
        // its address.
        TMVHttp http;
        TmvFHIRClient check(ServerURL());
        check.set_IndyHttp(&http);
        auto stored = check.ReadResource("Patient", id.toStdString());
        QCOMPARE(QString::fromStdString(dynamic_cast<TPatient*>(stored.get())->name_().GetItem(0)->family()),
                 QString("Jamesupdated"));

        QTest::mouseClick(form.bSearch, Qt::LeftButton);
        QStringList found = Lines(form.mLog);
        QCOMPARE(found[0], QString("--- id(s)---"));
        QVERIFY(found.contains(id));  // "James" matches the updated family by its start
        QCOMPARE(Lines(form.mResponse)[0], QString("ResponseCode: 200"));

        QTest::mouseClick(form.bDeletePatient, Qt::LeftButton);
        // Comparing the whole pane shows that a command replaces the log of the one before it.
        QCOMPARE(Lines(form.mLog), QStringList{"DeleteResource"});
        QCOMPARE(Lines(form.mResponse)[0], QString("ResponseCode: 204"));  // what HAPI answers
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));

        QTest::mouseClick(form.bReadPatient, Qt::LeftButton);  // deleted: no object
        QCOMPARE(Lines(form.mLog), QStringList{"No patient was read."});
        QCOMPARE(Lines(form.mResponse)[0], QString("ResponseCode: 410"));
    }

    // The stub records the request target of two searches, the first with the box cleared and the
    // second with it checked.
    void withoutTheFormatTagNoFormatParameterIsSent() {
        httplib::Server stub;
        std::vector<std::string> targets;
        std::mutex mutex;
        // The handler runs on the server's threads, hence the mutex around the shared list. The
        // answer is a searchset without entries, which is all the search needs.
        stub.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            targets.push_back(request.target);
            response.set_content(R"({"resourceType" : "Bundle", "type" : "searchset"})", "application/fhir+json");
        });
        // Binding before the thread starts makes the port known here, and letting the system
        // choose it avoids a clash with one in use.
        const int port = stub.bind_to_any_port("127.0.0.1");
        std::thread thread([&] { stub.listen_after_bind(); });
        while (!stub.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        TForm1 form(nullptr, [](const QString&) {});
        form.cbServerList->setEditText(QString("http://127.0.0.1:%1/fhir/").arg(port));  // typed over the entry
        form.cbFormatTag->setChecked(false);
        QTest::mouseClick(form.bSearch, Qt::LeftButton);
        form.cbFormatTag->setChecked(true);
        QTest::mouseClick(form.bSearch, Qt::LeftButton);
        // Once the server has stopped and its thread is joined no handler can run, so the targets
        // are read below without the mutex.
        stub.stop();
        thread.join();
        QCOMPARE(targets.size(), std::size_t(2));
        QCOMPARE(QString::fromStdString(targets[0]), QString("/fhir/Patient/?family=James"));
        QCOMPARE(QString::fromStdString(targets[1]), QString("/fhir/Patient/?_format=json&family=James"));
    }

    void everyCaptionFitsItsControl() {
        TForm1 form(nullptr, [](const QString&) {});
        for (QWidget* control : form.findChildren<QWidget*>()) {
            // Check boxes and radio buttons are QAbstractButtons too. Other widgets are passed
            // over, because their size hint does not follow from a caption.
            if (!qobject_cast<QLabel*>(control) && !qobject_cast<QAbstractButton*>(control)) continue;
            // The size hint is the width the control asks for with its text in the current font; a
            // narrower control would cut the text off.
            QVERIFY2(control->width() >= control->sizeHint().width(),
                     qPrintable(control->objectName() + " " + control->property("text").toString()));
        }
        QCOMPARE(form.cbFormatTag->geometry().topLeft(), QPoint(471, 23));
        QCOMPARE(form.cbFormatTag->height(), 17);
    }

    // The error count rises by one with each click: two commands refused for want of an id, then
    // one that fails to connect.
    void anUnreachableServerIsReportedAndThePanesKeepTheirText() {
        QStringList errors;
        TForm1 form(nullptr, [&](const QString& message) { errors << message; });
        form.cbServerList->setItemText(0, "http://127.0.0.1:9/fhir/");
        form.mLog->setPlainText("before");
        form.mResponse->setPlainText("before");
        // Without an id a read is refused before anything is sent.
        form.eId->clear();
        QTest::mouseClick(form.bReadPatient, Qt::LeftButton);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors[0].contains("ReadResource needs the Patient's id"));
        // A refused delete does not claim to have run.
        QTest::mouseClick(form.bDeletePatient, Qt::LeftButton);
        QCOMPARE(errors.size(), 2);
        QVERIFY(errors[1].contains("DeleteResource needs the Patient's id"));
        // A delete that runs writes its own line to this pane, so the old text shows that the
        // refused one stopped before that.
        QCOMPARE(form.mLog->toPlainText(), QString("before"));
        // With an id the read gets as far as the connection, and the error names the full address:
        // the base followed by Patient/1.
        form.eId->setText("1");
        QTest::mouseClick(form.bReadPatient, Qt::LeftButton);
        QCOMPARE(errors.size(), 3);
        QVERIFY(errors[2].contains("http://127.0.0.1:9/fhir/Patient/1"));
        QCOMPARE(form.mLog->toPlainText(), QString("before"));
        QCOMPARE(form.mResponse->toPlainText(), QString("before"));
        QVERIFY(form.isEnabled());
    }
};

// Supplies main with a QApplication. The moc output is included below it because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(DemoWindowTest)
#include "Unit1_test.moc"
