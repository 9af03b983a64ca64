<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>MainWindow</name>
    <message>
        <source>关于 KivPro(&amp;A)...</source>
        <translation>&amp;About KivPro...</translation>
    </message>
</context>
</TS>
