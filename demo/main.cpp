// The FHIR STU3 demo application.
//
//   mvfhir_demo                      the window
//   mvfhir_demo --grab-after-create FILE
//                                    runs Create Patient on the first server,
//                                    saves the window as a PNG and exits
#include <QApplication>
#include <QTimer>

#include <cstring>

#include "Unit1.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    mv::Form1 = new mv::TForm1();
    mv::Form1->show();
    if (argc == 3 && std::strcmp(argv[1], "--grab-after-create") == 0) {
        const QString file = QString::fromLocal8Bit(argv[2]);
        QTimer::singleShot(300, [file] {
            mv::Form1->bCreatePatient->click();
            mv::Form1->PageControl1->setCurrentWidget(mv::Form1->tsResponse);
            QTimer::singleShot(300, [file] {
                const bool saved = mv::Form1->grab().save(file, "PNG");
                QApplication::exit(saved ? 0 : 1);
            });
        });
    }
    const int status = application.exec();
    delete mv::Form1;
    return status;
}
