<html>
<head><title>GeldKarte</title></head>
<body>
<h3>GeldKarte</h3>
<table border=1 cellspacing=0 cellpadding=3>
<tr><th>#</th><th>Datum</th><th>Zeit</th><th>Betrag</th><th>H&auml;ndler</th><th>Status</th></tr>
<GKAPI>
<OK0><tr><td>[RECID]</td><td>[DATUM]</td><td>[ZEIT]</td><td>[BETRAG] [WKZ]</td><td>[HAENDLER_CARD]</td><td>OK</td></tr>
</OK0>
<OK1><tr><td>[RECID]</td><td>[DATUM]</td><td>[ZEIT]</td><td>[BERECH_BETRAG] [WKZ]</td><td>[HAENDLER_CARD]</td><td>OK</td></tr>
</OK1>
<ERROR><tr><td>[RECID]</td><td>[ERR_DATUM]</td><td>[ERR_ZEIT]</td><td></td><td>[ERR_HAENDLER_TEXT]</td><td>[ERR_FTPHASE] [ERR_FQUELLE] [ERR_FART] [ERR_FCODE]</td></tr>
</ERROR>
<ERROR_OK0><tr><td>[RECID]</td><td>[DATUM]</td><td>[ZEIT]</td><td>[BETRAG] [WKZ]</td><td>[ERR_HAENDLER_TEXT]</td><td>[ERR_FTPHASE] [ERR_FQUELLE] [ERR_FART] [ERR_FCODE]</td></tr>
</ERROR_OK0>
<ERROR_OK1><tr><td>[RECID]</td><td>[DATUM]</td><td>[ZEIT]</td><td>[BERECH_BETRAG] [WKZ]</td><td>[ERR_HAENDLER_TEXT]</td><td>[ERR_FTPHASE] [ERR_FQUELLE] [ERR_FART] [ERR_FCODE]</td></tr>
</ERROR_OK1>
<EXCEPTION><tr><td>[RECID]</td><td colspan=5><tt>[]</tt></td></tr>
</EXCEPTION>
</GKAPI>
</table>
</body>
</html>
