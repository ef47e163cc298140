//+------------------------------------------------------------------+
//| Pelorin → MT5 custom symbol import
//|
//| Pelorin normally puts this script in place and compiles it for you.
//| By hand — put EURUSD_M1.csv in MQL5\Files and this file in MQL5\Scripts,
//| then COMPILE it (open it in MetaEditor and press F7). The Navigator lists
//| only compiled scripts, so until then it will not appear there however often
//| you refresh it. Once compiled, drag it onto any chart.
//+------------------------------------------------------------------+
#property script_show_inputs
#property description "Builds the EURUSD.CV custom symbol from EURUSD_M1.csv"

input string InpCsv        = "EURUSD_M1.csv";   // the file, in MQL5\Files
input string InpSymbol     = "EURUSD.CV";   // the custom symbol to create
input string InpOrigin     = "EURUSD";   // clone specs from this broker symbol (blank = none)
input int    InpHoursShift = 0;   // shift all times by this many hours (UTC→server)

void OnStart()
{
   if(!SymbolSelect(InpSymbol, true))
   {
      bool made = InpOrigin != "" ? CustomSymbolCreate(InpSymbol, "Pelorin", InpOrigin)
                                  : CustomSymbolCreate(InpSymbol, "Pelorin");
      if(!made)
         made = CustomSymbolCreate(InpSymbol, "Pelorin");   // broker may not have EURUSD
      if(!made)
      {
         PrintFormat("Create %s failed: %d", InpSymbol, GetLastError());
         return;
      }
   }
   CustomSymbolSetInteger(InpSymbol, SYMBOL_DIGITS, 5);
   CustomSymbolSetDouble(InpSymbol, SYMBOL_POINT, 1e-05);
   CustomSymbolSetInteger(InpSymbol, SYMBOL_TRADE_MODE, SYMBOL_TRADE_MODE_FULL);

   int h = FileOpen(InpCsv, FILE_READ|FILE_TXT|FILE_ANSI);
   if(h == INVALID_HANDLE)
   {
      PrintFormat("Open %s failed: %d", InpCsv, GetLastError());
      return;
   }
   FileReadString(h);   // the header line

   MqlRates rates[];
   int n = 0;
   long shift = (long)InpHoursShift * 3600;
   while(!FileIsEnding(h))
   {
      string line = FileReadString(h);
      if(StringLen(line) < 10)
         continue;
      string p[];
      if(StringSplit(line, ',', p) < 8)
         continue;
      // Growing by one element a million times reallocates a million times; reserving in
      // blocks makes the read finish in seconds instead of minutes.
      ArrayResize(rates, n + 1, 262144);
      rates[n].time        = StringToTime(p[0] + " " + p[1]) + shift;
      rates[n].open        = StringToDouble(p[2]);
      rates[n].high        = StringToDouble(p[3]);
      rates[n].low         = StringToDouble(p[4]);
      rates[n].close       = StringToDouble(p[5]);
      rates[n].tick_volume = StringToInteger(p[6]);
      rates[n].spread      = (int)StringToInteger(p[7]);
      rates[n].real_volume = 0;
      n++;
      if(n % 250000 == 0)
         PrintFormat("Pelorin: %d bars read...", n);
   }
   FileClose(h);

   int wrote = CustomRatesReplace(InpSymbol, 0, TimeCurrent() + 86400*3650, rates);
   PrintFormat("Pelorin: read %d bars, wrote %d into %s. Now open the Strategy "
               "Tester, pick %s, turn Visual mode on, and run your expert.",
               n, wrote, InpSymbol, InpSymbol);
}
